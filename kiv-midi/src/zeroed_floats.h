// The delay memory of the effects: a block of floats that starts as zeros.
// calloc hands a large block over as fresh zero pages, so a long delay line
// (a reverb at 384 kHz takes a megabyte) costs nothing until it is used.
#ifndef KIV_MIDI_ZEROED_FLOATS_H
#define KIV_MIDI_ZEROED_FLOATS_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kivfx {

class ZeroedFloats {
public:
    ZeroedFloats() = default;
    ZeroedFloats(const ZeroedFloats &) = delete;
    ZeroedFloats &operator=(const ZeroedFloats &) = delete;
    ~ZeroedFloats() { std::free(data_); }

    // n zeros in place of what was held; false (and nothing held) when the
    // memory cannot be had.
    bool allocate(size_t n) noexcept {
        std::free(data_);
        data_ = static_cast<float *>(std::calloc(n ? n : 1, sizeof(float)));
        size_ = data_ ? n : 0;
        return data_ != nullptr;
    }
    void clear() noexcept {
        if (size_) std::memset(data_, 0, size_ * sizeof(float));
    }
    float *data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

private:
    float *data_ = nullptr;
    size_t size_ = 0;
};

} // namespace kivfx

#endif
