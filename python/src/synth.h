// A live synthesizer: a player over shared font data with 16 MIDI channels,
// driven by MIDI messages and rendered block by block.
#ifndef KIV_PYTHON_SYNTH_H
#define KIV_PYTHON_SYNTH_H

#include "font_data.h"

#include "render.h"

#include <initializer_list>
#include <memory>

namespace kivpy {

class Synth {
public:
    Synth(std::shared_ptr<const FontData> data, uint32_t rate, bool mono, float gainDB, int maxVoices);

    // One complete channel message: status and its data bytes.
    void message(std::initializer_list<uint8_t> bytes);
    // A stream of MIDI bytes: channel messages with running status; system
    // messages (SysEx included) are passed over, and a message cut short at
    // the end waits for the rest in the next call.
    void bytes(const uint8_t *data, size_t size);
    // bank < 0: the channel's current bank. True when the font has the preset.
    bool program(int channel, int program, int bank);
    void allNotesOff();
    void reset();
    int activeVoices() const;

    void render(float *out, uint64_t frames);
    void render(int16_t *out, uint64_t frames);

    uint32_t rate() const { return rate_; }
    bool mono() const { return mono_; }

private:
    void dispatch();
    template <typename Sample> void renderBlocks(Sample *out, uint64_t frames);
    Player player_;
    std::unique_ptr<kivrender::SongPlayer> song_;
    uint32_t rate_;
    bool mono_;
    // The byte parser's state.
    uint8_t status_ = 0;   // running status; 0: none
    uint8_t data_[2] = {};
    int have_ = 0;         // data bytes collected
    bool inSysEx_ = false;
    int skip_ = 0;         // data bytes of a system common message still to pass over
};

} // namespace kivpy

#endif
