// The render loop of kiv-render: plays a timed MIDI song through a font into a
// stream of sample blocks, with every event applied at its exact frame.
#ifndef KIV_RENDER_RENDER_H
#define KIV_RENDER_RENDER_H

#include "kiv/kiv.h"
#include "midi_file.h"

#include <cstdint>
#include <functional>

namespace kivrender {

// Drives the font's channels from MIDI events. The sustain pedal (controller
// 64) is kept here: while it is down on a channel, note-offs on that channel
// wait until it is released.
class SongPlayer {
public:
    // Sets up all 16 channels: preset number 0, channel 10 on the drum bank.
    explicit SongPlayer(kiv *font);
    void apply(const kivmidi::MidiEvent &event);
    // The end of the song: lifts every pedal and releases every held note.
    void finish();

private:
    void noteOff(int channel, int key);
    void pedalUp(int channel);
    kiv *font_;
    bool pedalDown_[16] = {};
    // Note-offs deferred by the pedal, counted per channel and key.
    uint32_t deferred_[16][128] = {};
};

enum class SampleFormat { Int16, Float32 };

struct RenderSettings {
    uint32_t sampleRate = 44100;
    bool mono = false;
    float gainDB = 0.0f;
    int maxVoices = 0;         // 0: the voice pool grows as needed
    double tailSeconds = 10.0; // after the song's end, render until silence, at most this long
    SampleFormat format = SampleFormat::Int16;
};

struct RenderStats {
    uint64_t frames = 0; // frames written
    int peakVoices = 0;  // most voices active at once
};

// Receives each rendered block: interleaved int16_t or float values (by the
// format), frames frames of 1 or 2 channels. Returns false to stop with an error.
using BlockSink = std::function<bool(const void *samples, uint64_t frames)>;
// Called after each block with the frames done and the song's end frame.
using ProgressFn = std::function<void(uint64_t frame, uint64_t songFrames)>;

// Sets up the font's output and renders the whole song plus its tail.
// Returns false when the sink failed.
bool renderSong(kiv *font, const kivmidi::MidiSong &song, const RenderSettings &settings, const BlockSink &sink,
                RenderStats &stats, const ProgressFn &progress = nullptr);

} // namespace kivrender

#endif // KIV_RENDER_RENDER_H
