// A live synthesizer: a kiv_midi player without a song over shared font data,
// driven by MIDI messages and rendered block by block.
#ifndef KIV_PYTHON_SYNTH_H
#define KIV_PYTHON_SYNTH_H

#include "midi_player.h"

#include <cstddef>
#include <cstdint>

namespace kivpy {

class Synth {
public:
    // Throws std::bad_alloc when the player cannot be made.
    Synth(std::shared_ptr<const FontData> data, const PlayerSettings &settings);

    // A stream of MIDI bytes, applied before the next render: channel messages
    // with running status, kept across calls, so a message may be split.
    void midi(const uint8_t *data, size_t size);
    // Program change, after a bank select when bank >= 0. False when the font
    // holds no such preset (the channel then plays what the player chose).
    bool program(int channel, int program, int bank);
    // Releases every held note, pedals included, as at a song's end.
    void allNotesOff();
    // Every note ends quickly and every channel returns to its defaults.
    void reset();
    int activeVoices() const;
    // Voices or an effect tail still sound.
    bool sounding() const { return player_.sounding(); }

    void render(float *out, uint64_t frames);
    void render(int16_t *out, uint64_t frames);

    uint32_t rate() const { return rate_; }
    bool mono() const { return mono_; }
    // The model the synth's font plays: "sf2" or "basic".
    const char *model() const;
    // The interpolation its next notes take: "linear", "cubic" or "sinc".
    const char *interpolation() const;

private:
    template <typename Sample> void renderBlocks(Sample *out, uint64_t frames);
    static void onMissingProgram(void *user, int32_t, int32_t, int32_t, int32_t);
    MidiPlayer player_;
    uint32_t rate_;
    bool mono_;
    bool missingProgram_ = false;
};

} // namespace kivpy

#endif
