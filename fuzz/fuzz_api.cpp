// Fuzz target: the input decoded as a sequence of public calls on a small
// valid font (built once with the project's writer, loaded afresh per run) in
// the sf2 or the basic model, as the first byte says: notes by index and by
// bank, note-off-all, reset, output settings with every mode (invalid ones
// too) and odd rates, volume, pool size, every channel setter, getter and note
// operation with odd channel numbers and values, controller messages, renders
// of 0..4096 frames in float and 16-bit, and the extension entry points: model
// changes, note-ons with an extra gain, single-voice releases, voice inputs
// and sends, renders of a set of voices, pressures and controller values.
#include "fuzz_common.h"
#include "kiv/kiv_ext.h"
#include "support/sf2_writer.h"

namespace {

using kivfuzz::Bytes;
using sf2::Gen;

sf2::Zone zone(std::vector<Gen> gens) {
    sf2::Zone z;
    z.gens = std::move(gens);
    return z;
}

std::vector<int16_t> wave(size_t n, int period, int amplitude) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        int phase = static_cast<int>(i % static_cast<size_t>(period));
        v[i] = static_cast<int16_t>(amplitude * (2 * phase - period) / period);
    }
    return v;
}

// Six presets in banks 0, 1 and 128, over instruments that loop, loop until
// release, cut each other by exclusive class, and modulate pitch, filter and
// volume.
std::vector<uint8_t> buildFont() {
    sf2::Font f;
    int loop = f.addSample("loop", wave(400, 50, 20000), 44100, 60, std::make_pair(100u, 399u));
    int once = f.addSample("once", wave(300, 17, 30000), 22050, 72);
    int tiny = f.addSample("tiny", wave(3, 2, 32767), 8000, 40, std::make_pair(0u, 2u));

    sf2::Instrument lead;
    lead.name = "Lead";
    lead.zones.push_back(zone({Gen(sf2::attackVolEnv, -4000), Gen(sf2::decayVolEnv, -2000),
                               Gen(sf2::sustainVolEnv, 100), Gen(sf2::releaseVolEnv, -3000)}));
    lead.zones.push_back(zone({Gen::range(sf2::keyRange, 0, 59), Gen(sf2::sampleModes, 1), Gen(sf2::sampleID, loop)}));
    lead.zones.push_back(zone({Gen::range(sf2::keyRange, 60, 127), Gen::range(sf2::velRange, 0, 90),
                               Gen(sf2::sampleModes, 3), Gen(sf2::sampleID, loop)}));
    lead.zones.push_back(zone({Gen::range(sf2::keyRange, 60, 127), Gen::range(sf2::velRange, 91, 127),
                               Gen(sf2::sampleID, once)}));
    f.instruments.push_back(lead);

    sf2::Instrument mod;
    mod.name = "Mod";
    mod.zones.push_back(zone({Gen(sf2::modLfoToPitch, 200), Gen(sf2::vibLfoToPitch, -100), Gen(sf2::freqModLFO, 500),
                              Gen(sf2::freqVibLFO, -2000), Gen(sf2::modLfoToFilterFc, 3000),
                              Gen(sf2::modEnvToFilterFc, -4000), Gen(sf2::modEnvToPitch, 1200),
                              Gen(sf2::modLfoToVolume, 60), Gen(sf2::initialFilterFc, 7000),
                              Gen(sf2::initialFilterQ, 200), Gen(sf2::attackModEnv, -5000),
                              Gen(sf2::decayModEnv, -1000), Gen(sf2::sustainModEnv, 500),
                              Gen(sf2::keynumToVolEnvHold, 50), Gen(sf2::holdVolEnv, -3000),
                              Gen(sf2::keynumToModEnvDecay, -40), Gen(sf2::delayVibLFO, -6000),
                              Gen(sf2::sampleModes, 1), Gen(sf2::sampleID, loop)}));
    mod.zones.push_back(zone({Gen(sf2::coarseTune, -24), Gen(sf2::fineTune, 37), Gen(sf2::scaleTuning, 50),
                              Gen(sf2::pan, 400), Gen(sf2::reverbEffectsSend, 700), Gen(sf2::chorusEffectsSend, 250),
                              Gen(sf2::sampleModes, 1), Gen(sf2::sampleID, tiny)}));
    // Modulators of the sf2 model: the mod wheel to the vibrato, channel
    // pressure to the cut-off, key pressure to the volume.
    mod.zones.back().mods = {{0x0081, sf2::vibLfoToPitch, 50, 0, 0},
                             {0x000D, sf2::initialFilterFc, -2400, 0, 0},
                             {0x000A, sf2::initialAttenuation, 480, 0, 0}};
    f.instruments.push_back(mod);

    sf2::Instrument kit;
    kit.name = "Kit";
    kit.zones.push_back(zone({Gen(sf2::exclusiveClass, 1), Gen::range(sf2::keyRange, 42, 46), Gen(sf2::sampleID, once)}));
    kit.zones.push_back(zone({Gen(sf2::exclusiveClass, 1), Gen::range(sf2::keyRange, 44, 44),
                              Gen(sf2::releaseVolEnv, 0), Gen(sf2::sampleModes, 1), Gen(sf2::sampleID, loop)}));
    kit.zones.push_back(zone({Gen(sf2::overridingRootKey, 36), Gen(sf2::initialAttenuation, 60),
                              Gen(sf2::sampleID, tiny)}));
    f.instruments.push_back(kit);

    auto preset = [&f](const char *name, uint16_t bank, uint16_t number, std::vector<sf2::Zone> zones) {
        sf2::Preset p;
        p.name = name;
        p.bank = bank;
        p.preset = number;
        p.zones = std::move(zones);
        f.presets.push_back(p);
    };
    preset("Lead", 0, 0, {zone({Gen(sf2::instrument, 0)})});
    preset("Layer", 0, 1, {zone({Gen(sf2::pan, -300)}), zone({Gen(sf2::instrument, 0)}), zone({Gen(sf2::instrument, 1)})});
    preset("Mod", 0, 5, {zone({Gen::range(sf2::keyRange, 30, 100), Gen(sf2::instrument, 1)})});
    preset("Lead B1", 1, 0, {zone({Gen(sf2::coarseTune, 12), Gen(sf2::instrument, 0)})});
    preset("Kit", 128, 0, {zone({Gen(sf2::instrument, 2)})});
    preset("Kit 16", 128, 16, {zone({Gen(sf2::attackVolEnv, 1200), Gen(sf2::instrument, 2)})});
    return sf2::write(f);
}

const std::vector<uint8_t> &fontBytes() {
    static const std::vector<uint8_t> bytes = buildFont();
    return bytes;
}

// Channel numbers that a careless table trips over. A setter creates every
// channel up to the one it names, so the largest here stays at 1023: a run
// must stay quick.
const int kOddChannels[] = {-1, -2, -1000, INT_MIN, INT_MAX, 255, 256, 1023, 1024, 16};
const int kPoolSizes[] = {-5, 0, 1, 2, 3, 4, 5, 8, 16, 64, 256, 1024};

class Calls {
public:
    Calls(kiv *f, Bytes &in) : f_(f), in_(in) {}

    int anyInt() {
        uint8_t kind = in_.u8();
        if (kind < 64) return in_.pick(kivfuzz::kOddInts);
        if (kind < 80) return in_.i32();
        return static_cast<int>(in_.u8()) - 64;
    }
    int channel() {
        uint8_t b = in_.u8();
        return b < 224 ? b % 20 : in_.pick(kOddChannels);
    }
    int presetIndex() {
        uint8_t b = in_.u8();
        if (b < 224) return static_cast<int>(b % static_cast<unsigned>(f_->presetNum + 2)) - 1;
        return anyInt();
    }
    int key() {
        uint8_t b = in_.u8();
        return b < 240 ? (b & 0x7F) : anyInt();
    }
    float anyFloat() {
        uint8_t kind = in_.u8();
        if (kind < 128) return in_.pick(kivfuzz::kOddFloats);
        return static_cast<float>(static_cast<int16_t>(in_.u16())) / 256.0f;
    }
    float velocity() {
        uint8_t b = in_.u8();
        if (b < 200) return static_cast<float>(b % 128) / 127.0f;
        return anyFloat();
    }
    int bank() {
        static const int banks[] = {0, 1, 128, 0, 128, 2, -1, 65536, 0x7F7F, 0x8000};
        return in_.pick(banks);
    }
    int presetNumber() {
        static const int numbers[] = {0, 1, 5, 16, 0, 127, 128, -1, 65535, 65536};
        return in_.pick(numbers);
    }

    // One call; false once the input is used up.
    bool step() {
        if (in_.empty()) return false;
        // A pool that grows by itself copies itself at every growth of four
        // slots; past 128 slots a run would spend its time there.
        if (f_->maxVoiceNum == 0 && f_->voiceNum > 128) return false;
        switch (in_.u8() % 46) {
        case 0: case 1: case 2: kiv_note_on(f_, presetIndex(), key(), velocity()); break;
        case 3: {
            int b = bank(), n = presetNumber(), k = key();
            kiv_bank_note_on(f_, b, n, k, velocity());
            break;
        }
        case 4: case 5: kiv_note_off(f_, presetIndex(), key()); break;
        case 6: {
            int b = bank(), n = presetNumber();
            kiv_bank_note_off(f_, b, n, key());
            break;
        }
        case 7: kiv_note_off_all(f_); break;
        case 8: kiv_reset(f_); break;
        case 9: {
            static const kiv_output_mode modes[] = {KIV_STEREO_INTERLEAVED, KIV_STEREO_SEPARATE, KIV_MONO, 3, -1,
                                                    INT_MAX, INT_MIN, 255};
            kiv_output_mode mode = in_.pick(modes);
            int32_t rate = in_.pick(kivfuzz::kOddRates);
            kiv_set_output(f_, mode, rate, anyFloat());
            break;
        }
        case 10: kiv_set_volume(f_, anyFloat()); break;
        case 11: kiv_set_max_voices(f_, in_.pick(kPoolSizes)); break;
        case 12: case 13: case 14: render(); break;
        case 15: {
            int ch = channel();
            kiv_channel_set_presetindex(f_, ch, in_.u8() < 200 ? presetIndex() : anyInt());
            break;
        }
        case 16: {
            int ch = channel(), n = presetNumber();
            kiv_channel_set_presetnumber(f_, ch, n, in_.u8() & 1);
            break;
        }
        case 17: {
            int ch = channel();
            kiv_channel_set_bank(f_, ch, in_.u8() < 128 ? bank() : anyInt());
            break;
        }
        case 18: {
            int ch = channel(), b = bank();
            kiv_channel_set_bank_preset(f_, ch, b, presetNumber());
            break;
        }
        case 19: { int ch = channel(); kiv_channel_set_pan(f_, ch, anyFloat()); break; }
        case 20: { int ch = channel(); kiv_channel_set_volume(f_, ch, anyFloat()); break; }
        case 21: {
            int ch = channel();
            kiv_channel_set_pitchwheel(f_, ch, in_.u8() < 200 ? (in_.u16() & 0x3FFF) : anyInt());
            break;
        }
        case 22: { int ch = channel(); kiv_channel_set_pitchrange(f_, ch, anyFloat()); break; }
        case 23: { int ch = channel(); kiv_channel_set_tuning(f_, ch, anyFloat()); break; }
        case 24: case 25: {
            int ch = channel(), k = key();
            kiv_channel_note_on(f_, ch, k, velocity());
            break;
        }
        case 26: { int ch = channel(); kiv_channel_note_off(f_, ch, key()); break; }
        case 27: kiv_channel_note_off_all(f_, channel()); break;
        case 28: kiv_channel_sounds_off_all(f_, channel()); break;
        case 29: case 30: case 31: {
            int ch = channel();
            int controller = in_.u8() < 230 ? in_.pick(kControllers) : anyInt();
            int value = in_.u8() < 230 ? (in_.u8() & 0x7F) : anyInt();
            kiv_channel_midi_control(f_, ch, controller, value);
            break;
        }
        case 32: getters(channel()); break;
        case 33: kiv_active_voice_count(f_); break;
        case 34: queries(); break;
        case 40: {
            const uint8_t b = in_.u8();
            const kiv_model model = b < 16 ? -static_cast<kiv_model>(b) : static_cast<kiv_model>(b % 3);
            const int set = kiv_set_model(f_, model);
            KIV_FUZZ_CHECK(set == (model == KIV_MODEL_BASIC || model == KIV_MODEL_SF2 ? 1 : 0));
            KIV_FUZZ_CHECK(kiv_get_model(f_) == KIV_MODEL_BASIC || kiv_get_model(f_) == KIV_MODEL_SF2);
            break;
        }
        case 41: {
            int ch = channel(), k = key();
            float v = velocity();
            const float gain = anyFloat();
            if (in_.u8() & 1)
                kiv_channel_note_on_gain(f_, ch, k, v, gain);
            else
                kiv_note_on_gain(f_, presetIndex(), k, v, gain);
            break;
        }
        case 42: kiv_voice_release(f_, voiceSlot(), in_.u8() & 1); break;
        case 43: voiceInputs(); break;
        case 44: renderVoices(); break;
        case 45: {
            int ch = channel();
            const uint8_t which = in_.u8();
            if (which & 1)
                kiv_channel_set_pressure(f_, ch, which & 2 ? anyInt() : in_.u8() & 0x7F);
            else
                kiv_channel_set_key_pressure(f_, ch, key(), which & 2 ? anyInt() : in_.u8() & 0x7F);
            const int number = in_.u8() < 230 ? in_.u8() & 0x7F : anyInt();
            const int value = kiv_channel_get_controller(f_, ch, number);
            KIV_FUZZ_CHECK(ch < 0 || number < 0 || number > 127 ? value == -1 : value >= 0 && value <= 127);
            break;
        }
        default: kiv_note_on(f_, presetIndex(), key(), velocity()); break;
        }
        check();
        return true;
    }

private:
    static constexpr int kControllers[] = {0,  6,  7,  10, 11,  32,  38,  39,  42,  43, 98,
                                           99, 100, 101, 120, 121, 123, 1,  64, 122, 124, 127};

    void render() {
        int32_t frames = in_.u16() % 4097;
        int32_t mixing = in_.u8() & 1;
        bool asShort = in_.u8() & 1;
        // Keep a run to a fraction of a millisecond: voice-frames are the cost.
        // The pool size bounds the voices that sound, and needs no walk.
        int64_t cost = static_cast<int64_t>(frames) * (1 + f_->voiceNum);
        if (cost > budget_) frames = 0;
        budget_ -= cost;
        if (asShort)
            kivfuzz::renderShort(f_, frames, mixing);
        else
            kivfuzz::renderFloat(f_, frames, mixing);
    }

    // A voice slot: mostly one of the pool's, sometimes far out.
    int32_t voiceSlot() {
        const uint8_t b = in_.u8();
        if (b < 224) return f_->voiceNum > 0 ? static_cast<int32_t>(b % static_cast<unsigned>(f_->voiceNum + 1)) : 0;
        return anyInt();
    }

    // Inputs on a voice, read back, and its sends, which stay within 0..1.
    void voiceInputs() {
        const int32_t slot = voiceSlot();
        kiv_voice_inputs inputs = {};
        float *fields[] = {&inputs.gainDB,          &inputs.cutoffCents,      &inputs.resonanceCB,
                           &inputs.pan,             &inputs.modLfoToPitch,    &inputs.vibLfoToPitch,
                           &inputs.modLfoToFilterFc, &inputs.modLfoToVolume,  &inputs.modLfoFreqCents,
                           &inputs.vibLfoFreqCents, &inputs.reverbSend,       &inputs.chorusSend};
        const uint16_t which = in_.u16();
        for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i)
            if (which & (1u << i)) *fields[i] = anyFloat() * (in_.u8() < 128 ? 1.0f : 1000.0f);
        if (which & 0x8000) inputs.pitchCents = static_cast<double>(anyFloat()) * 100.0;
        const bool active = slot >= 0 && slot < f_->voiceNum && f_->voices[slot].presetIndex != -1;
        KIV_FUZZ_CHECK(kiv_voice_set_inputs(f_, slot, &inputs) == (active ? 1 : 0));
        kiv_voice_inputs back;
        KIV_FUZZ_CHECK(kiv_voice_get_inputs(f_, slot, &back) == (active ? 1 : 0));
        float reverb = -1.0f, chorus = -1.0f;
        KIV_FUZZ_CHECK(kiv_voice_get_sends(f_, slot, &reverb, &chorus) == (active ? 1 : 0));
        KIV_FUZZ_CHECK(reverb >= 0.0f && reverb <= 1.0f && chorus >= 0.0f && chorus <= 1.0f);
        KIV_FUZZ_CHECK(kiv_voice_set_inputs(f_, slot, nullptr) == 0);
    }

    // A render of the voices a mask from the input marks, into a buffer of
    // exactly the documented size.
    void renderVoices() {
        int32_t frames = in_.u16() % 2049;
        const int32_t mixing = in_.u8() & 1;
        const int64_t cost = static_cast<int64_t>(frames) * (1 + f_->voiceNum);
        if (cost > budget_) frames = 0;
        budget_ -= cost;
        std::vector<uint8_t> mask(static_cast<size_t>(f_->voiceNum) + 1);
        const uint8_t pattern = in_.u8();
        for (size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<uint8_t>((pattern >> (i % 8)) & 1);
        std::vector<float> out(static_cast<size_t>(frames) * kivfuzz::valuesPerFrame(f_) + (frames == 0 ? 1 : 0));
        kiv_render_float_voices(f_, out.data(), frames, mixing, in_.u8() < 16 ? nullptr : mask.data());
    }

    // Preset queries with any numbers: an index or a name of a preset that
    // exists, or -1 and null.
    void queries() {
        int bank = anyInt(), number = anyInt(), index = anyInt();
        int32_t found = kiv_get_presetindex(f_, bank, number);
        KIV_FUZZ_CHECK(found >= -1 && found < f_->presetNum);
        if (found >= 0) KIV_FUZZ_CHECK(f_->presets[found].bank == bank && f_->presets[found].preset == number);
        const char *name = kiv_bank_get_presetname(f_, bank, number);
        KIV_FUZZ_CHECK((name == nullptr) == (found < 0));
        name = kiv_get_presetname(f_, index);
        KIV_FUZZ_CHECK((name != nullptr) == (index >= 0 && index < f_->presetNum));
        KIV_FUZZ_CHECK(kiv_get_presetcount(f_) == f_->presetNum);
    }

    // Getters give the stored value of an existing channel and the defaults
    // otherwise, never creating one.
    void getters(int ch) {
        kiv_channels *before = f_->channels;
        int32_t num = before ? before->channelNum : 0;
        int index = kiv_channel_get_preset_index(f_, ch);
        int bank = kiv_channel_get_preset_bank(f_, ch);
        int number = kiv_channel_get_preset_number(f_, ch);
        float pan = kiv_channel_get_pan(f_, ch);
        float volume = kiv_channel_get_volume(f_, ch);
        int wheel = kiv_channel_get_pitchwheel(f_, ch);
        float range = kiv_channel_get_pitchrange(f_, ch);
        float tuning = kiv_channel_get_tuning(f_, ch);
        KIV_FUZZ_CHECK(f_->channels == before);
        KIV_FUZZ_CHECK(!before || before->channelNum == num);
        if (!before || ch < 0 || ch >= num) {
            KIV_FUZZ_CHECK(index == 0 && bank == 0 && number == 0 && pan == 0.5f && volume == 1.0f &&
                           wheel == 8192 && range == 2.0f && tuning == 0.0f);
        } else {
            KIV_FUZZ_CHECK(bank >= 0 && bank <= 0x7FFF);
            KIV_FUZZ_CHECK(wheel >= 0 && wheel <= 0xFFFF);
        }
    }

    void check() {
        KIV_FUZZ_CHECK(f_->voiceNum >= 0);
        KIV_FUZZ_CHECK(f_->voiceNum == 0 || f_->voices != nullptr);
        // Counting walks the whole pool: every 16th check does it.
        if ((++checks_ & 15) == 0) {
            int active = kiv_active_voice_count(f_);
            KIV_FUZZ_CHECK(active >= 0 && active <= f_->voiceNum);
        }
        KIV_FUZZ_CHECK(f_->maxVoiceNum == 0 || f_->maxVoiceNum == f_->voiceNum);
        KIV_FUZZ_CHECK(f_->outSampleRate > 0.0f);
        if (const kiv_channels *c = f_->channels) {
            KIV_FUZZ_CHECK(c->channelNum >= 1 && c->channels != nullptr);
            KIV_FUZZ_CHECK(c->activeChannel >= 0 && c->activeChannel < c->channelNum);
        }
    }

    kiv *f_;
    Bytes &in_;
    int64_t budget_ = 1 << 13;
    uint32_t checks_ = 0;
};

constexpr int Calls::kControllers[];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> &bytes = fontBytes();
    kiv *f = kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size()));
    KIV_FUZZ_CHECK(f != nullptr);
    Bytes in(data, size);
    kiv_set_model(f, in.u8() & 1 ? KIV_MODEL_SF2 : KIV_MODEL_BASIC);
    Calls calls(f, in);
    // A call walks at most the pool and the channels; a bound on the calls
    // keeps every run quick however long its input.
    for (int n = 0; n < 256 && calls.step(); ++n) {
    }
    kiv_close(f);
    return 0;
}
