// The sixteen MIDI channels of a player: channel voice messages turned into
// calls of the font's channel interface, with what the font leaves to hosts:
// the sustain and sostenuto pedals, the channel-mode messages, drum channels,
// the basic model's velocity curve and the controller values effects read;
// in the sf2 model also mono mode, the legato pedal and portamento.
#ifndef KIV_MIDI_MIDI_CHANNELS_H
#define KIV_MIDI_MIDI_CHANNELS_H

#include "kiv/kiv.h"
#include "kiv/kiv_ext.h"
#include "kiv/kiv_midi.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kivmidi {

constexpr int kChannels = 16;
constexpr int kKeys = 128;

class MidiChannels {
public:
    // Creates the font's channels 0..15 and gives them their reset state.
    // This is the only call that may allocate (the font's channel table).
    // Takes the font and sets up its sixteen channels; false when memory
    // runs out (nothing to undo: the font keeps what it made).
    bool attach(kiv *font) noexcept;

    // One channel voice message: status 0x80..0xEF and its data bytes.
    void apply(uint8_t status, uint8_t data1, uint8_t data2);
    // Releases the note-offs gathered at the current frame; call it before
    // rendering past the frame.
    void flush();
    // The frame messages now apply at (frames rendered since the start), and
    // the shortest note in frames (0: none): in the sf2 model a note-off that
    // comes sooner takes effect when the note is that old.
    void setClock(uint64_t frame) { now_ = frame; }
    void setShortestNote(uint64_t frames) { shortestNote_ = frames; }
    // Hands the deferred note-offs due by now to the pedals or to flush().
    void releaseDue();
    // The frame the next deferred note-off is due (UINT64_MAX: none).
    uint64_t nextDue() const { return nextDue_; }
    // Lifts every pedal and releases every held note (the song's end, a loop, a pause).
    void releaseAll();
    // Ends every voice quickly and gives every channel the reset state of the
    // font's model (a GM reset).
    void resetAll();
    // The program, controller, pressure and pitch-bend part of a message,
    // without notes: what a seek replays.
    void applyState(uint8_t status, uint8_t data1, uint8_t data2);

    void setGain(float gainDB);
    void setVelocityCurve(int curve) { curve_ = curve; }
    void setDrum(int channel, bool drums) { drum_[channel] = drums; }
    void setProgramHook(kiv_midi_program_fn hook, void *user) {
        programHook_ = hook;
        programUser_ = user;
    }
    int controller(int channel, int number) const { return cc_[channel][number]; }
    int program(int channel) const { return program_[channel]; }
    // The most voices that sound at once; false (and nothing changed) when
    // the font's pool cannot be fixed at that size.
    bool setPolyphony(int32_t voices) noexcept;
    int32_t polyphony() const { return polyphony_; }
    // Voices ended early to make room for new notes, since the last reset of the count.
    uint64_t stolen() const { return stolen_; }
    void resetStolen() { stolen_ = 0; }
    // How legato notes play (KIV_MIDI_LEGATO_*) and which notes glide while
    // portamento is on (KIV_MIDI_PORTAMENTO_*); for later notes.
    void setLegatoMode(int mode) { legatoMode_ = mode; }
    void setPortamentoMode(int mode) { portamentoMode_ = mode; }
    // Whether a channel plays one note at a time: mono mode (CC 126) or the
    // legato pedal (CC 68), in the sf2 model.
    bool monoOn(int channel) const { return sf2() && (mono_[channel] || cc_[channel][kLegatoPedal] >= 64); }

private:
    // Note bookkeeping per key. The font releases the oldest held note of a
    // key at each note-off, so counts are all the pedals need.
    struct Channel {
        uint32_t down[kKeys];      // note-ons whose note-off has not arrived
        uint32_t active[kKeys];    // notes handed to the font and not released since: at least its held notes
        uint32_t sustained[kKeys]; // note-offs held back by the sustain pedal
        uint32_t latched[kKeys];   // notes down when sostenuto was pressed, note-off still to come
        uint32_t sostenuto[kKeys]; // note-offs of latched notes, held back by sostenuto
        uint32_t pending[kKeys];   // note-offs to release at this frame
        uint32_t deferred[kKeys];  // sf2 model: note-offs of notes younger than the shortest note
        uint64_t due[kKeys];       // the frame those deferred note-offs take effect
        uint64_t started[kKeys];   // the frame of the key's latest note-on
        uint8_t held[kKeys];       // sf2 model: the keys down, oldest first (each once)
        uint8_t heldVelocity[kKeys]; // the velocity each key was struck with
        uint8_t heldNum;
        uint8_t monoKey;           // mono mode: the key the channel's note sounds at
        bool monoHeld;             // mono mode: that note is held by its key (a legato note may take it over)
        bool sustainDown;
        bool sostenutoDown;
        bool hasPending;
    };
    static constexpr int kLegatoPedal = 68;

    uint32_t unmarked(const Channel &c, int key) const;
    void noteOn(int ch, int key, int velocity);
    // A note-on handed to the font, with the held-back note-offs of the key and room made.
    void startNote(int ch, int key, int velocity);
    void noteOff(int ch, int key);
    // The note list: a key struck (to the top) or let go; false when it was not down.
    static void holdKey(Channel &c, int key, int velocity);
    static bool letGo(Channel &c, int key);
    // The key the channel's next note glides from, or -1; takes the
    // portamento control's key (CC 84) once it is used.
    int glideSource(int ch, bool legato);
    // The portamento time (CC 5 and 37) in seconds.
    double glideSeconds(int ch) const;
    // Glides the voices of note order on channel ch, playing key, from key from.
    void glideNote(int ch, uint32_t order, int key, int from);
    // Carries the channel's held note on key from over to key to (legato),
    // gliding from key glideFrom when that is not -1 (from the voices' pitch
    // now when it is from), retriggered at velocity in that legato mode.
    // False (nothing done) when no held voice plays from, or a voice's
    // region does not take to.
    bool moveNote(int ch, int from, int to, int glideFrom, int velocity);
    // Mono mode: releases every note of the channel, whatever holds them back.
    void endNotes(int ch);
    void control(int ch, int number, int value);
    void programChange(int ch, int program);
    void flushChannel(int ch);
    // Releases, on channel ch, the oldest count[key] held notes of every key
    // in a few passes over the voices, however many notes that is. False
    // (nothing done) when its scratch space cannot grow with the pool.
    bool releaseOldest(int ch, const uint32_t *count);
    void liftSustain(int ch);
    void liftSostenuto(int ch);
    // All notes off: the font has released the channel; nothing is held back any more.
    void forgetNotes(int ch);
    void resetControllers(int ch);
    bool sf2() const { return kiv_get_model(font_) == KIV_MODEL_SF2; }
    // Ends voices, least missed first, until a note of the channel's preset
    // on key at velocity finds room within the polyphony.
    void makeRoom(int ch, int key, int velocity);
    // Ends the newest note's voices past the polyphony (a pool larger than
    // the polyphony lets a note of many layers start more than room was made for).
    void trimToPolyphony();
    // The most voices at once: the polyphony, or a smaller pool the host fixed.
    int32_t bound() const {
        return ownPool_ || font_->maxVoiceNum == 0 ? polyphony_ : std::min(polyphony_, font_->maxVoiceNum);
    }

    kiv *font_ = nullptr;
    float gainDB_ = 0.0f;
    int curve_ = KIV_MIDI_VELOCITY_SF2;
    bool drum_[kChannels] = {};
    uint8_t cc_[kChannels][128] = {};
    uint8_t program_[kChannels] = {};
    Channel ch_[kChannels] = {};
    bool anyPending_ = false;
    uint64_t now_ = 0;
    uint64_t shortestNote_ = 0;
    uint64_t nextDue_ = UINT64_MAX;
    std::vector<uint32_t> orders_; // ages of one key's held voices; room for the whole pool
    std::vector<uint64_t> victims_; // voices in the order they are stolen; room for the whole pool
    int32_t polyphony_ = KIV_MIDI_DEFAULT_POLYPHONY;
    bool ownPool_ = false; // the pool was fixed here, at the polyphony
    uint64_t stolen_ = 0;
    kiv_midi_program_fn programHook_ = nullptr;
    void *programUser_ = nullptr;
    int legatoMode_ = KIV_MIDI_LEGATO_HOLD;
    int portamentoMode_ = KIV_MIDI_PORTAMENTO_LEGATO_ONLY;
    bool mono_[kChannels] = {};        // mono mode (CC 126 until CC 127)
    int8_t lastKey_[kChannels] = {};   // the channel's last note's key, the source of a glide; -1 none
    int8_t glideFrom_[kChannels] = {}; // the portamento control's key (CC 84) for the next note; -1 none
};

} // namespace kivmidi

#endif // KIV_MIDI_MIDI_CHANNELS_H
