// Shared small pieces of the effects' inner loops.
#ifndef KIV_MIDI_DENORMAL_H
#define KIV_MIDI_DENORMAL_H

#include <cmath>

namespace kivfx {

// Feedback paths decay toward zero forever; on many processors a value in the
// denormal range costs many times the time of a normal one. A loop's state
// below 2^-66 (about 1e-20, 400 dB under full scale) is dropped to zero well
// before that. fabs is a bit operation that compilers inline, and the choice
// compiles to a mask, not a branch: a sound's values change sign all the
// time, and a branch on them would be mispredicted half the time.
inline float flushTiny(float x) { return std::fabs(x) >= 0x1p-66f ? x : 0.0f; }

// The loudest leftover the reverb treats as silence: below a 24-bit step.
constexpr float kQuietLevel = 0x1p-24f;

} // namespace kivfx

#endif // KIV_MIDI_DENORMAL_H
