// The delay memory of the effects: a block of floats that starts as zeros.
// calloc hands a large block over as fresh zero pages, so a long delay line
// (a reverb at 384 kHz takes a megabyte) costs nothing until it is used.
#ifndef KIV_MIDI_ZEROED_FLOATS_H
#define KIV_MIDI_ZEROED_FLOATS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kivfx {

// n zeroed floats from calloc, or null: the effects' one place of delay
// memory. zeroedFailFrom(n) makes the n-th call from then on, and every one
// after it, fail (0: none), so that tests can fail each in turn; it returns
// the calls made since the last time it was called.
float *zeroedCalloc(size_t n) noexcept;
int64_t zeroedFailFrom(int64_t n) noexcept;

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
        data_ = zeroedCalloc(n);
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
