// The two engines of the peer comparison behind one set of calls: kiv, driven
// through its public channel calls in either synthesis model, and
// libfluidsynth, dry, in the same process. Both take MIDI-style messages and
// render stereo interleaved float at 44100 Hz; a message lands before the next
// rendered frame.
#ifndef KIV_TESTS_PEER_ENGINES_H
#define KIV_TESTS_PEER_ENGINES_H

#include "kiv/kiv.h"
#include "kiv/kiv_ext.h"
#include "kiv/kiv_midi.h"

#include "peer_dsp.h"

#include <fluidsynth.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The extension entry points land in the library while this comparison is
// written beside them. Referenced weakly (with the whole static library in the
// link, see CMakeLists.txt), they are null in a build that lacks them: the
// basic model is still measured and the sf2 model is reported as missing.
#ifdef KIV_PEER_WEAK_EXT
#pragma weak kiv_set_model
#pragma weak kiv_get_model
#pragma weak kiv_voice_get_sends
#pragma weak kiv_render_float_voices
#pragma weak kiv_channel_set_pressure
#endif

namespace peer {

enum class Model { Basic, Sf2 };
inline const char *modelName(Model m) { return m == Model::Basic ? "basic" : "sf2"; }

// What the library in this build offers beyond kiv.h.
struct ExtSupport {
    bool setModel = false;   // kiv_set_model and kiv_get_model
    bool sends = false;      // kiv_voice_get_sends and kiv_render_float_voices
    bool pressure = false;   // kiv_channel_set_pressure
};
inline ExtSupport extSupport() {
    ExtSupport s;
#ifdef KIV_PEER_WEAK_EXT
    s.setModel = kiv_set_model != nullptr && kiv_get_model != nullptr;
    s.sends = kiv_voice_get_sends != nullptr && kiv_render_float_voices != nullptr;
    s.pressure = kiv_channel_set_pressure != nullptr;
#else
    s.setModel = s.sends = s.pressure = true;
#endif
    return s;
}

// Silences FluidSynth's warnings (missing presets on the drum channel and the
// like), which would drown the report; errors still reach stderr.
inline void quietFluidSynth() {
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_set_log_function(FLUID_DBG, nullptr, nullptr);
}

class Engine {
public:
    virtual ~Engine() = default;
    // Every voice gone and every channel at its reset state.
    virtual void reset() = 0;
    // Selects bank and program on a channel; false when the font lacks them.
    virtual bool select(int channel, int bank, int program) = 0;
    // A program change as a MIDI stream sends it (channel 9 plays drum kits).
    virtual void program(int channel, int number) = 0;
    virtual void noteOn(int channel, int key, int velocity) = 0;
    virtual void noteOff(int channel, int key) = 0;
    virtual void control(int channel, int number, int value) = 0;
    virtual void pitchBend(int channel, int value) = 0;
    // False when the engine cannot take channel pressure.
    virtual bool channelPressure(int channel, int value) = 0;
    // Appends frames stereo frames to out.
    virtual void render(Stereo &out, int frames) = 0;
    virtual int activeVoices() = 0;
};

// FluidSynth's interpolation: FLUID_INTERP_4THORDER (its default) or
// FLUID_INTERP_LINEAR, the one kiv's models render with today.
inline int &fluidInterpolation() {
    static int method = FLUID_INTERP_4THORDER;
    return method;
}

// kiv's interpolation: the model's own unless chosen.
inline kiv_interpolation &kivInterpolation() {
    static kiv_interpolation choice = KIV_INTERPOLATION_AUTO;
    return choice;
}

class FluidEngine : public Engine {
public:
    // effects: reverb and chorus on (for the send measurement), else dry.
    FluidEngine(const std::string &fontPath, bool effects) {
        settings_ = new_fluid_settings();
        fluid_settings_setnum(settings_, "synth.sample-rate", kRate);
        fluid_settings_setint(settings_, "synth.cpu-cores", 1);
        fluid_settings_setint(settings_, "synth.polyphony", 1024);
        fluid_settings_setint(settings_, "synth.reverb.active", effects ? 1 : 0);
        fluid_settings_setint(settings_, "synth.chorus.active", effects ? 1 : 0);
        fluid_settings_setnum(settings_, "synth.gain", 1.0);
        synth_ = new_fluid_synth(settings_);
        if (synth_) sfont_ = fluid_synth_sfload(synth_, fontPath.c_str(), 1);
        if (synth_) fluid_synth_set_interp_method(synth_, -1, fluidInterpolation());
        if (synth_ && effects) {
            // The shortest room, so that one case's tail is gone before the next starts, and a
            // chorus whose delays stand still: the send estimate compares two renders, and a
            // sweep running on between them would make them differ by more than the send.
            fluid_synth_set_reverb_group_roomsize(synth_, -1, 0.0);
            fluid_synth_set_reverb_group_level(synth_, -1, 1.0);
            fluid_synth_set_chorus_group_depth(synth_, -1, 0.0);
        }
    }
    ~FluidEngine() override {
        if (synth_) delete_fluid_synth(synth_);
        delete_fluid_settings(settings_);
    }
    FluidEngine(const FluidEngine &) = delete;
    FluidEngine &operator=(const FluidEngine &) = delete;

    bool ok() const { return synth_ && sfont_ != FLUID_FAILED; }
    fluid_synth_t *synth() { return synth_; }

    // FluidSynth ends voices inside its render call: a system reset straight after all-sounds-off
    // loses the voices' ending, and they sound on (following the channel's controllers) into the
    // next case. So a block is rendered between the two.
    void reset() override {
        Stereo scrap;
        fluid_synth_all_sounds_off(synth_, -1);
        render(scrap, 64);
        fluid_synth_system_reset(synth_);
        for (int guard = 0; guard < 100 && fluid_synth_get_active_voice_count(synth_) > 0; ++guard) {
            scrap.clear();
            render(scrap, 64);
        }
    }
    bool select(int channel, int bank, int program) override {
        return fluid_synth_program_select(synth_, channel, sfont_, bank, program) == FLUID_OK;
    }
    void program(int channel, int number) override { fluid_synth_program_change(synth_, channel, number); }
    void noteOn(int channel, int key, int velocity) override { fluid_synth_noteon(synth_, channel, key, velocity); }
    void noteOff(int channel, int key) override { fluid_synth_noteoff(synth_, channel, key); }
    void control(int channel, int number, int value) override { fluid_synth_cc(synth_, channel, number, value); }
    void pitchBend(int channel, int value) override { fluid_synth_pitch_bend(synth_, channel, value); }
    bool channelPressure(int channel, int value) override {
        fluid_synth_channel_pressure(synth_, channel, value);
        return true;
    }
    void render(Stereo &out, int frames) override {
        const size_t at = out.size();
        out.resize(at + 2 * size_t(frames));
        fluid_synth_write_float(synth_, frames, out.data() + at, 0, 2, out.data() + at, 1, 2);
    }
    int activeVoices() override { return fluid_synth_get_active_voice_count(synth_); }

    // Renders the wet outputs of the reverb and the chorus (dry output dropped)
    // and adds their energies (both sides) to *reverb and *chorus.
    void renderEffects(int frames, double *reverb, double *chorus) {
        constexpr int kBlock = 64;
        std::array<std::array<float, kBlock>, 6> buf{};
        for (int done = 0; done < frames; done += kBlock) {
            const int n = std::min(kBlock, frames - done);
            for (auto &b : buf) b.fill(0.0f);
            float *out[2] = {buf[0].data(), buf[1].data()};
            float *fx[4] = {buf[2].data(), buf[3].data(), buf[4].data(), buf[5].data()};
            fluid_synth_process(synth_, n, 4, fx, 2, out);
            for (int i = 0; i < n; ++i) {
                *reverb += double(buf[2][i]) * buf[2][i] + double(buf[3][i]) * buf[3][i];
                *chorus += double(buf[4][i]) * buf[4][i] + double(buf[5][i]) * buf[5][i];
            }
        }
    }

private:
    fluid_settings_t *settings_ = nullptr;
    fluid_synth_t *synth_ = nullptr;
    int sfont_ = FLUID_FAILED;
};

// kiv through kiv.h's channel calls. The library's channels know no pedals
// (kiv_midi keeps them); the sustain pedal is kept here the way a host keeps
// it: note-offs that arrive while it is down are held back until it lifts.
class KivEngine : public Engine {
public:
    KivEngine(const std::string &fontPath, const std::vector<uint8_t> *bytes = nullptr) {
        font_ = bytes ? kiv_load_memory(bytes->data(), int32_t(bytes->size())) : kiv_load_filename(fontPath.c_str());
        if (font_) kiv_set_output(font_, KIV_STEREO_INTERLEAVED, kRate, 0.0f);
    }
    ~KivEngine() override { kiv_close(font_); }
    KivEngine(const KivEngine &) = delete;
    KivEngine &operator=(const KivEngine &) = delete;

    bool ok() const { return font_ != nullptr; }
    kiv *font() { return font_; }

    // Chooses the model of the following cases (applied at the next reset). False when this build
    // cannot play it.
    bool setModel(Model m) {
        model_ = m;
        if (m == Model::Basic) return true;
        if (!extSupport().setModel) return false;
        return kiv_set_model(font_, KIV_MODEL_SF2) == 1 && kiv_get_model(font_) == KIV_MODEL_SF2;
    }
    Model model() const { return model_; }

    void reset() override {
        kiv_reset(font_);
        if (extSupport().setModel) kiv_set_model(font_, model_ == Model::Sf2 ? KIV_MODEL_SF2 : KIV_MODEL_BASIC);
        kiv_set_interpolation(font_, kivInterpolation());
        Stereo scrap;
        for (int guard = 0; guard < 1000 && kiv_active_voice_count(font_) > 0; ++guard) {
            scrap.clear();
            render(scrap, 64);
        }
        for (auto &ch : pedal_) ch = Pedal{};
    }
    bool select(int channel, int bank, int program) override {
        return kiv_channel_set_bank_preset(font_, channel, bank, program) == 1;
    }
    void program(int channel, int number) override {
        kiv_channel_set_presetnumber(font_, channel, number, channel == 9);
    }
    void noteOn(int channel, int key, int velocity) override {
        kiv_channel_note_on(font_, channel, key, float(velocity) / 127.0f);
    }
    void noteOff(int channel, int key) override {
        Pedal &p = pedal_[channel & 15];
        if (p.down)
            ++p.heldOffs[key & 127];
        else
            kiv_channel_note_off(font_, channel, key);
    }
    void control(int channel, int number, int value) override {
        Pedal &p = pedal_[channel & 15];
        if (number == 64) {
            const bool down = value >= 64;
            if (p.down && !down) releaseHeld(channel);
            p.down = down;
            return;
        }
        if (number == 121) {
            releaseHeld(channel);
            p.down = false;
        }
        if (number == 120 || number == 123) p = Pedal{};
        kiv_channel_midi_control(font_, channel, number, value);
    }
    void pitchBend(int channel, int value) override { kiv_channel_set_pitchwheel(font_, channel, value); }
    bool channelPressure(int channel, int value) override {
        if (!extSupport().pressure) return false;
        kiv_channel_set_pressure(font_, channel, value);
        return true;
    }
    void render(Stereo &out, int frames) override {
        const size_t at = out.size();
        out.resize(at + 2 * size_t(frames));
        kiv_render_float(font_, out.data() + at, frames, 0);
    }
    int activeVoices() override { return kiv_active_voice_count(font_); }

private:
    struct Pedal {
        bool down = false;
        std::array<uint16_t, 128> heldOffs{};
    };
    void releaseHeld(int channel) {
        Pedal &p = pedal_[channel & 15];
        for (int key = 0; key < 128; ++key)
            for (; p.heldOffs[key] > 0; --p.heldOffs[key]) kiv_channel_note_off(font_, channel, key);
    }

    kiv *font_ = nullptr;
    Model model_ = Model::Basic;
    std::array<Pedal, 16> pedal_{};
};

// kiv as its MIDI front ends play (kiv-render, Python, the browser): a
// kiv_midi player without a song, fed the messages live, dry, at 0 dB. In
// the sf2 model it treats a struck key and the pedal as those front ends do.
class PlayerEngine : public Engine {
public:
    PlayerEngine(const std::string &fontPath, const std::vector<uint8_t> *bytes = nullptr) {
        font_ = bytes ? kiv_load_memory(bytes->data(), int32_t(bytes->size())) : kiv_load_filename(fontPath.c_str());
        if (font_) player_ = kiv_midi_player_create(font_, int32_t(kRate), KIV_STEREO_INTERLEAVED);
        if (player_) kiv_midi_player_set_interpolation(player_, kivInterpolation());
    }
    ~PlayerEngine() override {
        kiv_midi_player_destroy(player_);
        kiv_close(font_);
    }
    PlayerEngine(const PlayerEngine &) = delete;
    PlayerEngine &operator=(const PlayerEngine &) = delete;

    bool ok() const { return player_ != nullptr; }
    bool setModel(Model m) {
        model_ = m;
        return kiv_midi_player_set_model(player_, m == Model::Sf2 ? KIV_MODEL_SF2 : KIV_MODEL_BASIC) == 1;
    }

    void reset() override {
        kiv_midi_player_reset_channels(player_);
        Stereo scrap;
        for (int guard = 0; guard < 1000 && kiv_active_voice_count(font_) > 0; ++guard) {
            scrap.clear();
            render(scrap, 64);
        }
        kiv_midi_player_reset_channels(player_);
    }
    bool select(int channel, int bank, int program) override {
        send(0xB0, channel, 0, bank & 0x7F);
        send(0xC0, channel, program);
        return true;
    }
    void program(int channel, int number) override { send(0xC0, channel, number); }
    void noteOn(int channel, int key, int velocity) override { send(0x90, channel, key, velocity); }
    void noteOff(int channel, int key) override { send(0x80, channel, key, 0); }
    void control(int channel, int number, int value) override { send(0xB0, channel, number, value); }
    void pitchBend(int channel, int value) override { send(0xE0, channel, value & 0x7F, (value >> 7) & 0x7F); }
    bool channelPressure(int channel, int value) override {
        send(0xD0, channel, value);
        return true;
    }
    void render(Stereo &out, int frames) override {
        const size_t at = out.size();
        out.resize(at + 2 * size_t(frames));
        kiv_midi_player_render_float(player_, out.data() + at, frames);
    }
    int activeVoices() override { return kiv_active_voice_count(font_); }

private:
    void send(int status, int channel, int a, int b = -1) {
        const uint8_t bytes[3] = {uint8_t(status | (channel & 15)), uint8_t(a & 0x7F), uint8_t(b & 0x7F)};
        kiv_midi_player_midi(player_, bytes, b < 0 ? 2 : 3, 0);
    }

    kiv *font_ = nullptr;
    kiv_midi_player *player_ = nullptr;
    Model model_ = Model::Basic;
};

} // namespace peer

#endif // KIV_TESTS_PEER_ENGINES_H
