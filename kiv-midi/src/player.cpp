// The player: a song's events and live messages applied at their frames
// between render calls of the font, the release tail, loops and seeking, and
// the mix hook, master gain, metering and 16-bit output around the font's
// float mix.
#include "kiv/kiv_midi.h"
#include "kiv/kiv_effects.h"
#include "live_input.h"
#include "midi_channels.h"
#include "song.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <vector>

namespace {

// The longest stretch handed to the font in one render call, and so to the mix hook.
constexpr uint32_t kChunkFrames = 1024;
// The tail is checked for silence every this many frames from the song's end,
// so its length does not depend on the caller's block size.
constexpr uint64_t kTailBlockFrames = 256;
// Every accepted rate lies below 2^24 and so has an exact float value, which keepLayout relies on
// when it compares the rate with the font's.
constexpr int32_t kMaxRate = 1000000;

// A song event ready for MidiChannels: the channel is already in the status byte and the time is
// in frames at the player's rate, so a list built for one rate does not fit another.
struct SongEvent {
    uint64_t frame;
    uint8_t status;
    uint8_t data1;
    uint8_t data2;
};

// The float-to-16-bit conversion of the font's own 16-bit renderer.
int16_t toShort(float x) {
    // The limits are where truncation would leave the 16-bit range: 1.00001514 * 32767.5 is just
    // under 32768 and still truncates to 32767. Between them the cast always fits; 0.5 gives
    // 16383.75 and is stored as 16383.
    if (x < -1.00004566f) return -32768;
    if (x > 1.00001514f) return 32767;
    return static_cast<int16_t>(x * 32767.5f);
}

// Builds the status byte from kind and channel: a note-on on channel 9 becomes 0x99. A tempo event
// gives 0, which no channel message can have, and set_song drops it.
uint8_t statusOf(const kivmidi::MidiEvent &e) {
    using kivmidi::EventKind;
    uint8_t kind = 0;
    switch (e.kind) {
    case EventKind::NoteOff: kind = 0x80; break;
    case EventKind::NoteOn: kind = 0x90; break;
    case EventKind::PolyPressure: kind = 0xA0; break;
    case EventKind::ControlChange: kind = 0xB0; break;
    case EventKind::ProgramChange: kind = 0xC0; break;
    case EventKind::ChannelPressure: kind = 0xD0; break;
    case EventKind::PitchBend: kind = 0xE0; break;
    case EventKind::Tempo: return 0;
    }
    return static_cast<uint8_t>(kind | (e.channel & 0x0F));
}

} // namespace

// The song moves from running to tail to finished through the flags ended and finished, while live
// messages are applied in every state, also with no song or when paused. The fields have no lock
// of their own; driversLock covers just the list of players.
struct kiv_midi_player {
    kiv_midi_player *nextDriver = nullptr; // the next player of the list of players (one per font)
    kiv *font = nullptr;
    int32_t rate = 44100;
    kiv_output_mode mode = KIV_STEREO_INTERLEAVED;
    int channels = 2;
    kivmidi::MidiChannels midi;

    // Must be in ascending frame order: runSongEvents and seeking both stop at the first event
    // that is too late and never look past it.
    std::vector<SongEvent> events;
    uint64_t endFrame = 0;
    // Index of the first event not applied yet in this pass of the song.
    size_t next = 0;
    // Position within the current pass; it returns to 0 at each loop, unlike clock, which never
    // goes back.
    uint64_t songFrame = 0;
    bool hasSong = false;
    bool paused = false;
    bool ended = false; // the song's part is over; the tail runs
    // True without a song too, so a player that has none reports itself finished though it still
    // renders live notes.
    bool finished = true;
    int32_t loops = 0;
    // Repeats still to come after the current pass; negative means endless, and is then never
    // counted down.
    int32_t loopsLeft = 0;
    double tailSeconds = 10.0;
    uint64_t tailLimit = 0;
    uint64_t tailDone = 0;

    // Kept in the player so that parsing carries over from one kiv_midi_player_midi call to the
    // next.
    kivmidi::MidiByteParser parser;
    kivmidi::LiveQueue queue;

    // Borrowed: the player uses it while rendering, seeking and setting a song, but does not free
    // it.
    kiv_effects *effects = nullptr;
    kiv_midi_mix_fn mixHook = nullptr;
    void *mixUser = nullptr;
    float masterGain = 1.0f;
    float peak = 0.0f;
    uint64_t clipped = 0;
    int32_t peakVoices = 0;
    // Deferred note-offs are timed on this clock, so they still come due while the song is paused
    // or has been moved.
    uint64_t clock = 0; // frames rendered since the player was made
    // Holds one interleaved stretch when the caller's buffer cannot take the mix directly; render
    // never asks for more than kChunkFrames at once.
    float scratch[2 * kChunkFrames];

    // Never true together with inTail. Pausing stops the song's events and position but not a
    // tail, which inTail lets run on.
    bool songRunning() const { return hasSong && !paused && !ended; }
    bool inTail() const { return hasSong && ended && !finished; }

    // 1.8e19 lies just below 2^64, so larger values, infinity included, become UINT64_MAX instead
    // of an undefined cast. Ten seconds at 44100 give 441000 frames.
    void setTailLimit() {
        const double frames = std::ceil(tailSeconds * static_cast<double>(rate));
        tailLimit = frames >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(frames);
    }

    // Leaves paused alone, so a new song or a seek in a paused player stays paused. The loop count
    // starts afresh.
    void restartSong() {
        next = 0;
        songFrame = 0;
        ended = false;
        finished = false;
        tailDone = 0;
        loopsLeft = loops;
    }

    // Applies the song's events due at songFrame and handles its end. Returns
    // true when the player became finished here.
    bool runSongEvents() {
        // A second round happens only after a loop, to apply the events at frame 0 of the new pass
        // before anything is rendered. It ends there, because loopable demands an endFrame above
        // 0.
        for (;;) {
            for (; next < events.size() && events[next].frame <= songFrame; ++next)
                midi.apply(events[next].status, events[next].data1, events[next].data2);
            if (songFrame < endFrame) return false;
            // Notes still held at the end would otherwise sound on into the next pass or keep the
            // tail from falling silent.
            midi.releaseAll();
            if (loopsLeft != 0 && loopable()) {
                // A count of 2 plays the song three times in all; -1 skips the countdown and loops
                // for ever.
                if (loopsLeft > 0) --loopsLeft;
                next = 0;
                songFrame = 0;
                continue;
            }
            ended = true;
            tailDone = 0;
            // Checked at once, so a song that ends in silence, or has a tail limit of 0, finishes
            // on its last frame without rendering a tail block.
            return checkTail();
        }
    }

    // A song shorter than KIV_MIDI_MIN_LOOP_SECONDS plays once: looped, it
    // would replay all its events for every few frames of sound.
    bool loopable() const {
        return endFrame > 0 && static_cast<double>(endFrame) >= KIV_MIDI_MIN_LOOP_SECONDS * static_cast<double>(rate);
    }

    // The tail ends at its limit or, sooner, when no voice is active and the effects have stopped
    // ringing. Both are needed for silence: an effect may sound on after the last voice.
    bool checkTail() {
        if (tailDone >= tailLimit || (kiv_active_voice_count(font) == 0 && !kiv_effects_ringing(effects))) {
            finished = true;
            return true;
        }
        return false;
    }

    // A reset travels through the queue as a status of its own, so it takes effect in order with
    // the messages around it.
    void applyLive(const kivmidi::LiveMessage &m) {
        if (m.status == kivmidi::kResetStatus) {
            midi.resetAll();
        } else {
            midi.apply(m.status, m.data1, m.data2);
        }
    }

    // Renders count frames of the font's mix for output frames at..at+count of
    // a call of total frames.
    template <typename Sample> void renderStretch(Sample *buffer, uint32_t at, uint32_t count, uint32_t total) {
        constexpr bool asFloat = sizeof(Sample) == sizeof(float);
        // Float output in an interleaved or mono layout is mixed straight into the caller's
        // buffer. 16-bit or separate output goes through scratch and is copied at the end.
        const bool direct = asFloat && mode != KIV_STEREO_SEPARATE;
        float *mix = direct ? reinterpret_cast<float *>(buffer) + static_cast<size_t>(at) * channels : scratch;
        if (effects) {
            // The sends follow the channels' controllers 91 and 93 as they
            // stand at this stretch.
            for (int ch = 0; ch < kivmidi::kChannels; ++ch) {
                kiv_effects_midi_control(effects, ch, 91, midi.controller(ch, 91));
                kiv_effects_midi_control(effects, ch, 93, midi.controller(ch, 93));
            }
            kiv_effects_render_float(effects, font, mix, static_cast<int32_t>(count), 0);
        } else {
            kiv_render_float(font, mix, static_cast<int32_t>(count), 0);
        }
        const size_t values = static_cast<size_t>(count) * channels;
        // The hook gets the mix before master gain and metering, so whatever it changes is scaled
        // and measured too.
        if (mixHook) mixHook(mixUser, this, mix, static_cast<int32_t>(count), channels);
        if (masterGain != 1.0f)
            for (size_t i = 0; i < values; ++i) mix[i] *= masterGain;
        // Measures after master gain and before any 16-bit limiting. Values are counted, not
        // frames: a stereo frame over 1.0 on both sides adds 2 to clipped.
        for (size_t i = 0; i < values; ++i) {
            const float a = std::fabs(mix[i]);
            if (a > peak) peak = a;
            if (a > 1.0f) ++clipped;
        }
        if (direct) return;
        auto store = [](float x) {
            if constexpr (asFloat) {
                return x;
            } else {
                return toShort(x);
            }
        };
        // The left channel fills the first total samples and the right the next total, which is
        // why the length of the whole call is needed here. With total 512, frame 10 goes to index
        // 10 and index 522.
        if (mode == KIV_STEREO_SEPARATE) {
            for (uint32_t i = 0; i < count; ++i) {
                buffer[at + i] = store(mix[2 * i]);
                buffer[total + at + i] = store(mix[2 * i + 1]);
            }
        } else {
            Sample *out = buffer + static_cast<size_t>(at) * channels;
            for (size_t i = 0; i < values; ++i) out[i] = store(mix[i]);
        }
    }

    // The font mixes in the player's layout at its rate, whatever a host set
    // it to since; its gain stays as the host left it.
    void keepLayout() {
        const kiv_output_mode want = mode == KIV_MONO ? KIV_MONO : KIV_STEREO_INTERLEAVED;
        // Sets the output only when it differs, and passes the font's present gain back so that
        // the call does not alter it.
        if (font->outputmode != want || font->outSampleRate != static_cast<float>(rate))
            kiv_set_output(font, want, static_cast<float>(rate), font->globalGainDB);
    }

    // Alternates between applying all that is due at frame done and rendering up to the next thing
    // due, so events land on their exact frame whatever the block size. The whole buffer is filled
    // even when the song finishes midway; the return value is then the frame in this call where it
    // finished, otherwise frames.
    template <typename Sample> int32_t render(Sample *buffer, int32_t frames) {
        if (!buffer || frames <= 0) return 0;
        keepLayout();
        const uint32_t total = static_cast<uint32_t>(frames);
        uint32_t done = 0;
        int64_t finishedAt = -1;
        // The last round, with done equal to total, applies what falls on the block's end but
        // renders nothing. A song that ends exactly there is thus reported by this call, not the
        // next.
        for (;;) {
            bool applied = false;
            midi.setClock(clock);
            // Runs after setClock, which tells it the current frame, and before new messages, so
            // that note-offs already due are handed on before notes struck at the same frame.
            midi.releaseDue();
            while (!queue.empty() && queue.front().offset <= done) {
                applyLive(queue.front());
                queue.pop();
                applied = true;
            }
            if (songRunning()) {
                const size_t before = next;
                if (runSongEvents()) finishedAt = done;
                applied = applied || next != before;
            }
            // Comes after both live and song messages, so the note-offs gathered from either
            // source are released before rendering moves past this frame.
            midi.flush();
            // Looked at only when messages were applied, because rendering alone starts no notes.
            if (applied) peakVoices = std::max(peakVoices, static_cast<int32_t>(kiv_active_voice_count(font)));
            if (done == total) break;

            uint32_t count = std::min(total - done, kChunkFrames);
            // Messages with an offset up to done were popped above, so the front one is later and
            // count stays above zero.
            if (!queue.empty()) count = std::min(count, queue.front().offset - done);
            // With no deferred note-off nextDue is UINT64_MAX, and the huge difference leaves
            // count as it is. The cast is reached only when the difference is below count, so it
            // fits.
            if (midi.nextDue() - clock < count) count = static_cast<uint32_t>(midi.nextDue() - clock);
            if (songRunning()) {
                uint64_t until = endFrame;
                if (next < events.size()) until = std::min(until, events[next].frame);
                // runSongEvents has used up every event up to songFrame and returned with
                // songFrame below endFrame, so until is ahead and the loop always moves on.
                count = static_cast<uint32_t>(std::min<uint64_t>(count, until - songFrame));
            } else if (inTail()) {
                // Stops at the next multiple of kTailBlockFrames counted from the song's end: at
                // tailDone 300 the stretch is at most 212 frames, up to 512.
                const uint64_t block = kTailBlockFrames - tailDone % kTailBlockFrames;
                count = static_cast<uint32_t>(std::min<uint64_t>(count, std::min(block, tailLimit - tailDone)));
            }
            renderStretch(buffer, done, count, total);
            done += count;
            clock += count;
            if (songRunning()) {
                songFrame += count;
            } else if (inTail()) {
                tailDone += count;
                // A stretch cut short by a live message or a deferred note-off does not trigger
                // the check; it waits for the block boundary or the limit.
                if ((tailDone % kTailBlockFrames == 0 || tailDone >= tailLimit) && checkTail()) finishedAt = done;
            }
        }
        // Offsets count from the start of a render call, so messages left in the queue have to be
        // moved on by the frames of this one.
        queue.advance(total);
        return finishedAt >= 0 ? static_cast<int32_t>(finishedAt) : frames;
    }
};

namespace {

// The players alive, linked through nextDriver: a font takes one player at a
// time (a player sets the font's output, model and channels as its own).
std::mutex driversLock;
// Head of the list; read and changed only with driversLock held.
kiv_midi_player *drivers = nullptr;

// Adds the player to the list unless another player drives its font.
bool claimFont(kiv_midi_player *p) noexcept {
    // The search and the insertion happen under one lock, so two threads creating players for the
    // same font cannot both succeed.
    std::lock_guard<std::mutex> hold(driversLock);
    for (const kiv_midi_player *q = drivers; q; q = q->nextDriver)
        if (q->font == p->font) return false;
    p->nextDriver = drivers;
    drivers = p;
    return true;
}

void releaseFont(kiv_midi_player *p) noexcept {
    std::lock_guard<std::mutex> hold(driversLock);
    // Walks the links rather than the players, so that unlinking the first player needs no special
    // case. A player that is not in the list changes nothing.
    for (kiv_midi_player **at = &drivers; *at; at = &(*at)->nextDriver)
        if (*at == p) {
            *at = p->nextDriver;
            return;
        }
}

} // namespace

extern "C" {

// Returns null for a bad argument, a font that already has a player, or when memory runs out. The
// player does not own the font, which must outlive its use here.
kiv_midi_player *kiv_midi_player_create(kiv *font, int32_t sample_rate, kiv_output_mode mode) noexcept {
    if (!font || sample_rate < 1 || sample_rate > kMaxRate) return nullptr;
    if (mode != KIV_STEREO_INTERLEAVED && mode != KIV_STEREO_SEPARATE && mode != KIV_MONO) return nullptr;
    kiv_midi_player *p = new (std::nothrow) kiv_midi_player;
    if (!p) return nullptr;
    p->font = font;
    // Claimed before anything on the font is changed, so a refused call leaves the player that
    // already drives it undisturbed.
    if (!claimFont(p)) {
        delete p;
        return nullptr;
    }
    p->rate = sample_rate;
    p->mode = mode;
    p->channels = mode == KIV_MONO ? 1 : 2;
    // The model first, so that the channels made next start in its reset state.
    kiv_set_model(font, KIV_DEFAULT_MODEL);
    // The font always mixes interleaved; the separate layout is made when copying out.
    kiv_set_output(font, mode == KIV_MONO ? KIV_MONO : KIV_STEREO_INTERLEAVED, sample_rate, 0.0f);
    if (!p->midi.attach(font)) {
        // The list must let go of the player before it is deleted, or later searches would follow
        // a dangling pointer.
        releaseFont(p);
        delete p;
        return nullptr;
    }
    p->midi.setGain(0.0f);
    // Rounded up, so a note is never cut below the wanted time by a fraction of a frame.
    p->midi.setShortestNote(static_cast<uint64_t>(std::ceil(KIV_MIDI_SHORTEST_NOTE_SECONDS * sample_rate)));
    p->setTailLimit();
    return p;
}

// Frees the player and lets another one claim the font; neither the font nor the attached effects
// are freed.
void kiv_midi_player_destroy(kiv_midi_player *player) noexcept {
    if (!player) return;
    releaseFont(player);
    delete player;
}

kiv *kiv_midi_player_font(const kiv_midi_player *player) noexcept { return player ? player->font : nullptr; }

int32_t kiv_midi_player_sample_rate(const kiv_midi_player *player) noexcept { return player ? player->rate : 0; }

int32_t kiv_midi_player_channel_count(const kiv_midi_player *player) noexcept {
    return player ? player->channels : 0;
}

int32_t kiv_midi_player_render_float(kiv_midi_player *player, float *buffer, int32_t frames) noexcept {
    return player ? player->render(buffer, frames) : 0;
}

int32_t kiv_midi_player_render_short(kiv_midi_player *player, int16_t *buffer, int32_t frames) noexcept {
    return player ? player->render(buffer, frames) : 0;
}

// A null song takes the current one away and counts as success. On failure the old song is gone as
// well: the player is left finished and without events.
int kiv_midi_player_set_song(kiv_midi_player *player, const kiv_midi_song *song) noexcept {
    if (!player) return 0;
    player->midi.releaseAll();
    player->hasSong = false;
    player->finished = true;
    player->events.clear();
    player->endFrame = 0;
    if (!song) return 1;
    // Merging and building the list may throw, for instance when memory runs out, and an exception
    // leaving a noexcept function would end the program.
    try {
        const kivmidi::MidiSong timed =
            kivmidi::mergeTracks(song->file, static_cast<uint32_t>(player->rate), KIV_MIDI_MAX_SONG_SECONDS);
        std::vector<SongEvent> events;
        events.reserve(timed.events.size());
        for (const kivmidi::TimedEvent &t : timed.events) {
            const uint8_t status = statusOf(t.event);
            if (status == 0) continue;
            const bool bend = t.event.kind == kivmidi::EventKind::PitchBend;
            // Pitch bend carries one 14-bit value that the message splits into its low and high 7
            // bits: the centre, 8192, becomes the data bytes 0 and 64.
            events.push_back(SongEvent{t.frame, status, static_cast<uint8_t>(bend ? t.event.value & 0x7F : t.event.data1),
                                       static_cast<uint8_t>(bend ? t.event.value >> 7 : t.event.data2)});
        }
        // The list is built aside and moved in when complete, so a failure partway cannot leave
        // half a song behind.
        player->events = std::move(events);
        player->endFrame = timed.endFrame;
    } catch (...) {
        return 0;
    }
    // Clears programs, controllers and sounding notes left by the previous song, so the new one
    // starts from the model's reset state.
    player->midi.resetAll();
    kiv_effects_clear(player->effects);
    player->hasSong = true;
    player->restartSong();
    return 1;
}

void kiv_midi_player_set_paused(kiv_midi_player *player, int paused) noexcept {
    if (!player) return;
    const bool pause = paused != 0;
    // Notes are released only on the change to paused; a repeated call does not touch live notes
    // played since. Resuming does not strike the released notes again.
    if (pause && !player->paused) player->midi.releaseAll();
    player->paused = pause;
}

int kiv_midi_player_paused(const kiv_midi_player *player) noexcept { return player && player->paused ? 1 : 0; }

// Starts from the reset state and replays the programs, controllers, pressure and bends before the
// target, so the cost grows with the events skipped. Notes begun before the target stay silent.
// The loop count is restored, and a finished song can play again.
void kiv_midi_player_seek_frame(kiv_midi_player *player, uint64_t frame) noexcept {
    if (!player || !player->hasSong) return;
    frame = std::min(frame, player->endFrame);
    player->midi.resetAll();
    kiv_effects_clear(player->effects);
    player->restartSong();
    // Events exactly at the target are left for the next render, which applies them in full, notes
    // included.
    for (; player->next < player->events.size() && player->events[player->next].frame < frame; ++player->next) {
        const SongEvent &e = player->events[player->next];
        player->midi.applyState(e.status, e.data1, e.data2);
    }
    player->midi.flush();
    player->songFrame = frame;
}

void kiv_midi_player_seek(kiv_midi_player *player, double seconds) noexcept {
    if (!player) return;
    uint64_t frame = 0;
    // NaN fails this test as negative values do, and both seek to the start.
    if (seconds > 0.0) {
        const double f = std::floor(seconds * static_cast<double>(player->rate));
        frame = f >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(f);
    }
    kiv_midi_player_seek_frame(player, frame);
}

// Takes effect from the current pass: count more repeats follow it, however many have been played.
// Any negative count means endless.
void kiv_midi_player_set_loop(kiv_midi_player *player, int32_t count) noexcept {
    if (!player) return;
    player->loops = count < 0 ? -1 : count;
    player->loopsLeft = player->loops;
}

void kiv_midi_player_set_tail(kiv_midi_player *player, double seconds) noexcept {
    // Written as a negated comparison so that NaN is refused too. Infinity passes and leaves
    // silence as the only end of the tail.
    if (!player || !(seconds >= 0.0)) return;
    player->tailSeconds = seconds;
    player->setTailLimit();
    // A limit below what the tail has rendered already ends it now.
    if (player->inTail() && player->tailDone >= player->tailLimit) player->finished = true;
}

// Goes on past the song's length during the tail, and stays at the final value once finished.
uint64_t kiv_midi_player_position_frame(const kiv_midi_player *player) noexcept {
    if (!player || !player->hasSong) return 0;
    return player->ended ? player->endFrame + player->tailDone : player->songFrame;
}

double kiv_midi_player_position(const kiv_midi_player *player) noexcept {
    if (!player) return 0.0;
    return static_cast<double>(kiv_midi_player_position_frame(player)) / static_cast<double>(player->rate);
}

uint64_t kiv_midi_player_length_frame(const kiv_midi_player *player) noexcept {
    return player && player->hasSong ? player->endFrame : 0;
}

int kiv_midi_player_finished(const kiv_midi_player *player) noexcept { return !player || player->finished ? 1 : 0; }

// An upper bound, since the tail may fall silent before its limit; UINT64_MAX stands for endless
// looping or a sum too large.
uint64_t kiv_midi_player_frames_left(const kiv_midi_player *player) noexcept {
    if (!player || !player->hasSong || player->finished) return 0;
    if (player->ended) return player->tailDone >= player->tailLimit ? 0 : player->tailLimit - player->tailDone;
    // A song too short to loop plays once whatever count is set, so its loops must not be added.
    const int32_t loopsLeft = player->loopable() ? player->loopsLeft : 0;
    if (loopsLeft < 0) return UINT64_MAX;
    // Summed in long double because the product and a huge tail limit could overflow 64 bits. At
    // frame 41000 of a loopable song of 441000, with one loop left and a tail limit of 441000, it
    // gives 400000 + 441000 + 441000 = 1282000.
    const long double left = static_cast<long double>(player->endFrame - player->songFrame) +
                             static_cast<long double>(loopsLeft) * player->endFrame + player->tailLimit;
    return left >= 1.8e19L ? UINT64_MAX : static_cast<uint64_t>(left);
}

// Returns 0 when at least one message could not be queued; the remaining bytes are still parsed
// and their messages queued. The offset counts from the start of the next render call.
int kiv_midi_player_midi(kiv_midi_player *player, const uint8_t *bytes, size_t size, uint32_t frame_offset) noexcept {
    if (!player || (!bytes && size > 0)) return 0;
    bool kept = true;
    kivmidi::LiveMessage message{};
    for (size_t i = 0; i < size; ++i) {
        if (!player->parser.feed(bytes[i], message)) continue;
        message.offset = frame_offset;
        // The push stands first so that it still runs after an earlier failure; the other order
        // would skip it once kept is false.
        kept = player->queue.push(message) && kept;
    }
    return kept ? 1 : 0;
}

// Applies every queued message now, whatever its offset, for when they must take effect without
// rendering.
void kiv_midi_player_flush_midi(kiv_midi_player *player) noexcept {
    if (!player) return;
    for (; !player->queue.empty(); player->queue.pop()) player->applyLive(player->queue.front());
    player->queue.clear();
    player->midi.flush();
}

// Queued messages are dropped first, as they would otherwise still play on the freshly reset
// channels.
void kiv_midi_player_reset_channels(kiv_midi_player *player) noexcept {
    if (!player) return;
    player->queue.clear();
    player->midi.resetAll();
}

// The model changes before the reset, so that the channels get the reset state of the new one. A
// refused model leaves the queue and channels as they were.
int kiv_midi_player_set_model(kiv_midi_player *player, kiv_model model) noexcept {
    if (!player || !kiv_set_model(player->font, model)) return 0;
    kiv_midi_player_reset_channels(player);
    return 1;
}

kiv_model kiv_midi_player_get_model(const kiv_midi_player *player) noexcept {
    return player ? kiv_get_model(player->font) : -1;
}

int kiv_midi_player_set_interpolation(kiv_midi_player *player, kiv_interpolation interpolation) noexcept {
    return player ? kiv_set_interpolation(player->font, interpolation) : 0;
}

kiv_interpolation kiv_midi_player_get_interpolation(const kiv_midi_player *player) noexcept {
    return player ? kiv_get_interpolation(player->font) : KIV_INTERPOLATION_AUTO;
}

void kiv_midi_player_set_velocity_curve(kiv_midi_player *player, int curve) noexcept {
    if (player && (curve == KIV_MIDI_VELOCITY_SF2 || curve == KIV_MIDI_VELOCITY_LINEAR))
        player->midi.setVelocityCurve(curve);
}

void kiv_midi_player_set_gain(kiv_midi_player *player, float gain_db) noexcept {
    if (!player || !std::isfinite(gain_db)) return;
    // Out-of-range gains are brought to the nearest limit, while NaN and infinity are ignored
    // above.
    player->midi.setGain(std::min(std::max(gain_db, KIV_MIDI_MIN_GAIN_DB), KIV_MIDI_MAX_GAIN_DB));
}

// A linear factor applied after the mix hook, unlike set_gain, which takes decibels: 1 leaves the
// mix unchanged and 0 silences it.
void kiv_midi_player_set_master_gain(kiv_midi_player *player, float gain) noexcept {
    if (player && std::isfinite(gain) && gain >= 0.0f) player->masterGain = std::min(gain, KIV_MIDI_MAX_MASTER_GAIN);
}

void kiv_midi_player_set_drum_channel(kiv_midi_player *player, int channel, int drums) noexcept {
    // setDrum indexes its array unchecked, so the channel range has to be tested here.
    if (player && channel >= 0 && channel < kivmidi::kChannels) player->midi.setDrum(channel, drums != 0);
}

void kiv_midi_player_set_program_hook(kiv_midi_player *player, kiv_midi_program_fn hook, void *user) noexcept {
    if (player) player->midi.setProgramHook(hook, user);
}

// ---- Mono mode, legato and portamento ----

void kiv_midi_player_set_legato_mode(kiv_midi_player *player, int mode) noexcept {
    if (player && mode >= KIV_MIDI_LEGATO_HOLD && mode <= KIV_MIDI_LEGATO_MULTI_RETRIGGER)
        player->midi.setLegatoMode(mode);
}

void kiv_midi_player_set_portamento_mode(kiv_midi_player *player, int mode) noexcept {
    if (player && mode >= KIV_MIDI_PORTAMENTO_EACH_NOTE && mode <= KIV_MIDI_PORTAMENTO_STACCATO_ONLY)
        player->midi.setPortamentoMode(mode);
}

void kiv_midi_player_set_mix_hook(kiv_midi_player *player, kiv_midi_mix_fn hook, void *user) noexcept {
    if (!player) return;
    player->mixHook = hook;
    player->mixUser = user;
}

// The caller keeps ownership and must keep the effects alive until they are replaced or the player
// is gone. Null returns to rendering the font alone.
void kiv_midi_player_set_effects(kiv_midi_player *player, kiv_effects *effects) noexcept {
    if (player) player->effects = effects;
}

int kiv_midi_player_get_controller(const kiv_midi_player *player, int channel, int controller) noexcept {
    // -1 marks a bad argument, as real controller values are never negative.
    if (!player || channel < 0 || channel >= kivmidi::kChannels || controller < 0 || controller > 127) return -1;
    return player->midi.controller(channel, controller);
}

int kiv_midi_player_get_program(const kiv_midi_player *player, int channel) noexcept {
    if (!player || channel < 0 || channel >= kivmidi::kChannels) return -1;
    return player->midi.program(channel);
}

float kiv_midi_player_peak(const kiv_midi_player *player) noexcept { return player ? player->peak : 0.0f; }

uint64_t kiv_midi_player_clipped_count(const kiv_midi_player *player) noexcept {
    return player ? player->clipped : 0;
}

int32_t kiv_midi_player_peak_voices(const kiv_midi_player *player) noexcept {
    return player ? player->peakVoices : 0;
}

// Clears the stolen-voice count along with peak, clipping and peak voices, so that all the figures
// cover the same stretch of playing.
void kiv_midi_player_reset_meter(kiv_midi_player *player) noexcept {
    if (!player) return;
    player->peak = 0.0f;
    player->clipped = 0;
    player->peakVoices = 0;
    player->midi.resetStolen();
}

void kiv_midi_player_set_shortest_note(kiv_midi_player *player, double seconds) noexcept {
    // Accepts 0 to 1 second and ignores the rest, NaN included. The length is rounded up to whole
    // frames: 0.0001 seconds at 44100 is 4.41 and becomes 5.
    if (!player || !(seconds >= 0.0 && seconds <= 1.0)) return;
    player->midi.setShortestNote(static_cast<uint64_t>(std::ceil(seconds * player->rate)));
}

int kiv_midi_player_set_polyphony(kiv_midi_player *player, int32_t voices) noexcept {
    return player && player->midi.setPolyphony(voices) ? 1 : 0;
}

int32_t kiv_midi_player_polyphony(const kiv_midi_player *player) noexcept {
    return player ? player->midi.polyphony() : 0;
}

uint64_t kiv_midi_player_stolen_voices(const kiv_midi_player *player) noexcept {
    return player ? player->midi.stolen() : 0;
}

} // extern "C"
