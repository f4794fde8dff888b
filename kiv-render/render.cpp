/*
 * Plays a list of timed MIDI events through a font and hands the audio to a sink in blocks.
 * renderSong sets the output, then alternates between rendering up to the next event's frame and
 * letting SongPlayer turn the events of that frame into channel calls. After the song's end,
 * finish() releases what still sounds, and the tail runs until no voice is active or its limit is
 * reached. A sink that returns false ends the render at once.
 */
#include "render.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kivrender {

namespace {

constexpr int kDrumChannel = 9;         // MIDI channel 10
constexpr uint64_t kBlockFrames = 4096; // the longest single render call
// The tail tests for silence only between blocks, so a short block keeps the surplus at its end
// small.
constexpr uint64_t kTailBlockFrames = 256;

} // namespace

SongPlayer::SongPlayer(kiv *font) : font_(font) {
    // A channel note-on on a channel that does not exist yet is dropped, so
    // every channel is created before the first event.
    for (int ch = 0; ch < 16; ++ch) kiv_channel_set_presetnumber(font_, ch, 0, ch == kDrumChannel);
}

void SongPlayer::noteOff(int channel, int key) {
    if (pedalDown_[channel]) {
        // A count, not a flag: a key struck twice under the pedal has two notes sounding, and each
        // library note-off releases only the oldest.
        ++deferred_[channel][key];
        return;
    }
    kiv_channel_note_off(font_, channel, key);
}

void SongPlayer::pedalUp(int channel) {
    pedalDown_[channel] = false;
    for (int key = 0; key < 128; ++key) {
        for (; deferred_[channel][key] > 0; --deferred_[channel][key]) kiv_channel_note_off(font_, channel, key);
    }
}

void SongPlayer::apply(const kivmidi::MidiEvent &e) {
    using kivmidi::EventKind;
    const int ch = e.channel & 0x0F;
    switch (e.kind) {
    case EventKind::NoteOn:
        // Velocity 0 means note-off. It must take this path, since the library would release the
        // note at once, even with the pedal down.
        if (e.data2 == 0) {
            noteOff(ch, e.data1);
        } else {
            kiv_channel_note_on(font_, ch, e.data1, static_cast<float>(e.data2) / 127.0f);
        }
        break;
    case EventKind::NoteOff: noteOff(ch, e.data1); break;
    case EventKind::ProgramChange: kiv_channel_set_presetnumber(font_, ch, e.data1, ch == kDrumChannel); break;
    case EventKind::PitchBend: kiv_channel_set_pitchwheel(font_, ch, static_cast<int>(e.value)); break;
    case EventKind::ControlChange:
        if (e.data1 == 64) {
            if (e.data2 >= 64) {
                pedalDown_[ch] = true;
            } else {
                pedalUp(ch);
            }
            break;
        }
        if (e.data1 == 121) pedalUp(ch); // reset all controllers lifts the pedal too
        kiv_channel_midi_control(font_, ch, e.data1, e.data2);
        // All sound off and all notes off have released the channel's notes:
        // a note-off held back for them must not release a later note.
        if (e.data1 == 120 || e.data1 == 123) std::fill(std::begin(deferred_[ch]), std::end(deferred_[ch]), 0u);
        break;
    case EventKind::PolyPressure:
    case EventKind::ChannelPressure:
    // Tempo needs no action, as each event already carries its output frame.
    case EventKind::Tempo: break;
    }
}

void SongPlayer::finish() {
    for (int ch = 0; ch < 16; ++ch) pedalUp(ch);
    kiv_note_off_all(font_);
}

bool renderSong(kiv *font, const kivmidi::MidiSong &song, const RenderSettings &settings, const BlockSink &sink,
                RenderStats &stats, const ProgressFn &progress) {
    const int channels = settings.mono ? 1 : 2;
    // This comes before any event is applied, because only voices started later take the new
    // settings.
    kiv_set_output(font, settings.mono ? KIV_MONO : KIV_STEREO_INTERLEAVED, static_cast<int32_t>(settings.sampleRate),
                   settings.gainDB);
    if (settings.maxVoices > 0) kiv_set_max_voices(font, settings.maxVoices);
    SongPlayer player(font);

    const bool asFloat = settings.format == SampleFormat::Float32;
    // Only the chosen format's buffer gets room: kBlockFrames frames, the most renderFrames may be
    // asked for.
    std::vector<float> floats(asFloat ? kBlockFrames * channels : 0);
    std::vector<int16_t> shorts(asFloat ? 0 : kBlockFrames * channels);
    stats = RenderStats{};
    uint64_t frame = 0;

    auto renderFrames = [&](uint64_t count) {
        const int32_t n = static_cast<int32_t>(count);
        const void *data;
        if (asFloat) {
            kiv_render_float(font, floats.data(), n, 0);
            data = floats.data();
        } else {
            kiv_render_short(font, shorts.data(), n, 0);
            data = shorts.data();
        }
        frame += count;
        stats.frames = frame;
        return sink(data, count);
    };
    // Renders up to (not including) the given frame, in blocks.
    auto renderUntil = [&](uint64_t target) {
        // From frame 0 to target 10000 this renders 4096, 4096 and 1808 frames; a target already
        // reached renders nothing.
        while (frame < target) {
            if (!renderFrames(std::min(kBlockFrames, target - frame))) return false;
            if (progress) progress(frame, song.endFrame);
        }
        return true;
    };

    const std::vector<kivmidi::TimedEvent> &events = song.events;
    size_t i = 0;
    while (i < events.size()) {
        const uint64_t at = events[i].frame;
        if (!renderUntil(at)) return false;
        for (; i < events.size() && events[i].frame == at; ++i) player.apply(events[i].event);
        // Released voices still count until a render call frees them, so the count is taken before
        // the next block.
        stats.peakVoices = std::max(stats.peakVoices, kiv_active_voice_count(font));
    }
    if (!renderUntil(song.endFrame)) return false;

    player.finish();
    const double tail = std::max(0.0, settings.tailSeconds) * static_cast<double>(settings.sampleRate);
    // Rounded up to whole frames: 0.0001 s at 44100 Hz is 4.41, so 5. A tail of 0 skips the loop.
    const uint64_t tailEnd = frame + static_cast<uint64_t>(std::ceil(tail));
    while (frame < tailEnd && kiv_active_voice_count(font) > 0) {
        if (!renderFrames(std::min(kTailBlockFrames, tailEnd - frame))) return false;
    }
    if (progress) progress(frame, song.endFrame);
    return true;
}

} // namespace kivrender
