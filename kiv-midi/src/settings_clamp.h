// Clamping of the settings records: out-of-range values are pulled into range
// and NaN takes the lower bound, so no setting can break the audio path.
#ifndef KIV_MIDI_SETTINGS_CLAMP_H
#define KIV_MIDI_SETTINGS_CLAMP_H

namespace kivfx {

inline float clampSetting(float x, float lo, float hi) {
    if (!(x >= lo)) return lo;
    return x > hi ? hi : x;
}

} // namespace kivfx

#endif // KIV_MIDI_SETTINGS_CLAMP_H
