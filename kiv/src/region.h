// Regions: the generator table and the operations that clear, set, merge and
// convert a region record.
#ifndef KIV_REGION_H
#define KIV_REGION_H

#include "loader.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Regions -----------------------------------------------------------------

// Generator table entry: mode in the low four bits, clamp class in the high four.
typedef struct kiv_genmeta {
    uint8_t modeAndClass;
    int16_t offset; // byte offset of the target field in kiv_region, -1 for none
} kiv_genmeta;
extern const kiv_genmeta genMetas[59];

void kiv_region_clear(kiv_region *region, bool forRelative) KIV_NOEXCEPT;
void kiv_region_operator(kiv_region *region, uint16_t genOper, const kiv_hydra_genamount *amount,
                         const kiv_region *merge) KIV_NOEXCEPT;
void kiv_region_envtosecs(kiv_envelope *envelope, bool sustainIsDecibels) KIV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif // KIV_REGION_H
