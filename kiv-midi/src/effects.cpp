// The effects unit of kiv_effects.h: send levels per channel, the rendering of
// the font in groups of equal sends, and the reverb and chorus buses.
#include "kiv/kiv_effects.h"

#include "chorus.h"
#include "reverb.h"
#include "settings_clamp.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Frames per pass through the effects. A multiple of the library's 64-frame
// blocks, so splitting a render call into passes leaves every voice's blocks
// where one long call would put them.
constexpr int32_t kChunk = 1024;
constexpr int kOtherChannels = KIV_EFFECTS_CHANNELS; // the send slot of voices outside the table
constexpr float kDefaultReverbSend = 40.0f / 127.0f;
constexpr float kDefaultChorusSend = 0.0f;
constexpr int32_t kMaxRate = 1000000; // the player's highest rate

struct Sends {
    float reverb;
    float chorus;
};

bool operator==(const Sends &a, const Sends &b) { return a.reverb == b.reverb && a.chorus == b.chorus; }

struct Group {
    Sends sends;
    bool any; // holds an active voice in the current pass
};

} // namespace

struct kiv_effects {
    kivfx::Reverb reverb;
    kivfx::Chorus chorus;
    bool reverbOn = false;
    bool chorusOn = false;
    Sends sends[KIV_EFFECTS_CHANNELS + 1];
    std::vector<float> groupMix;  // one group's voices, 2 x kChunk
    std::vector<float> mix;       // the pass's dry sum, then the final output, 2 x kChunk
    std::vector<float> reverbBus; // kChunk
    std::vector<float> chorusBus; // kChunk
    std::vector<float> wetLeft;   // kChunk
    std::vector<float> wetRight;  // kChunk
    // Per voice slot: its group, and its presetIndex while it is hidden.
    std::vector<int16_t> voiceGroup;
    std::vector<int32_t> savedIndex;
    // Groups of the current call; the channel table's slot gives its group.
    Group groups[KIV_EFFECTS_CHANNELS + 1];
    int16_t channelGroup[KIV_EFFECTS_CHANNELS + 1];
};

namespace {

void resetSends(kiv_effects *fx) {
    for (Sends &s : fx->sends) s = Sends{kDefaultReverbSend, kDefaultChorusSend};
}

int sendSlot(int32_t channel) {
    return channel >= 0 && channel < KIV_EFFECTS_CHANNELS ? channel : kOtherChannels;
}

// Sorts the active voices into groups of equal sends; returns the number of
// groups, or -1 when the voice table could not grow (everything then plays as
// one group with the sends of the first active voice).
int sortVoices(kiv_effects *fx, kiv *f) {
    const int32_t voiceNum = std::max<int32_t>(f->voiceNum, 0);
    if (static_cast<size_t>(voiceNum) > fx->voiceGroup.size()) {
        try {
            fx->voiceGroup.resize(static_cast<size_t>(voiceNum));
            fx->savedIndex.resize(static_cast<size_t>(voiceNum));
        } catch (const std::bad_alloc &) {
            return -1;
        }
    }
    std::fill(std::begin(fx->channelGroup), std::end(fx->channelGroup), static_cast<int16_t>(-1));
    int count = 0;
    for (int32_t i = 0; i < voiceNum; ++i) {
        const kiv_voice &v = f->voices[i];
        if (v.presetIndex == -1) continue;
        const int slot = sendSlot(v.channel);
        int16_t g = fx->channelGroup[slot];
        if (g < 0) {
            // A send to an effect that is off changes nothing, so it does not
            // split the voices into more groups.
            Sends s = fx->sends[slot];
            if (!fx->reverbOn) s.reverb = 0.0f;
            if (!fx->chorusOn) s.chorus = 0.0f;
            g = 0;
            while (g < count && !(fx->groups[g].sends == s)) ++g;
            if (g == count) fx->groups[count++] = Group{s, false};
            fx->channelGroup[slot] = g;
        }
        fx->voiceGroup[static_cast<size_t>(i)] = g;
    }
    return count;
}

// Adds one group's sound, scaled by its sends, to the two buses: the mean of
// the two sides, or the one side of KIV_MONO.
template <kiv_output_mode Mode>
void feedBus(float *bus, const float *groupMix, int32_t n, float send) {
    for (int32_t k = 0; k < n; ++k) {
        float m;
        if (Mode == KIV_MONO) {
            m = groupMix[k];
        } else if (Mode == KIV_STEREO_INTERLEAVED) {
            m = (groupMix[2 * k] + groupMix[2 * k + 1]) * 0.5f;
        } else {
            m = (groupMix[k] + groupMix[n + k]) * 0.5f;
        }
        bus[k] += m * send;
    }
}

template <kiv_output_mode Mode>
void feedBusesIn(float *reverb, float *chorus, const float *groupMix, int32_t n, const Sends &s) {
    if (s.reverb != 0.0f) feedBus<Mode>(reverb, groupMix, n, s.reverb);
    if (s.chorus != 0.0f) feedBus<Mode>(chorus, groupMix, n, s.chorus);
}

void feedBuses(kiv_effects *fx, const float *groupMix, int32_t n, kiv_output_mode mode, const Sends &s) {
    if (s.reverb == 0.0f && s.chorus == 0.0f) return;
    float *const reverb = fx->reverbBus.data();
    float *const chorus = fx->chorusBus.data();
    if (mode == KIV_MONO) {
        feedBusesIn<KIV_MONO>(reverb, chorus, groupMix, n, s);
    } else if (mode == KIV_STEREO_INTERLEAVED) {
        feedBusesIn<KIV_STEREO_INTERLEAVED>(reverb, chorus, groupMix, n, s);
    } else {
        feedBusesIn<KIV_STEREO_SEPARATE>(reverb, chorus, groupMix, n, s);
    }
}

// Renders n frames (n <= kChunk) into fx->mix, dry and wet, in the font's
// layout for n frames.
void renderPass(kiv_effects *fx, kiv *f, int32_t n, int groupCount) {
    const kiv_output_mode mode = f->outputmode;
    const int32_t values = mode == KIV_MONO ? n : 2 * n;
    float *const mix = fx->mix.data();
    std::fill(fx->reverbBus.begin(), fx->reverbBus.begin() + n, 0.0f);
    std::fill(fx->chorusBus.begin(), fx->chorusBus.begin() + n, 0.0f);

    if (groupCount <= 1) {
        kiv_render_float(f, mix, n, 0);
        if (groupCount == 1) {
            feedBuses(fx, mix, n, mode, fx->groups[0].sends);
        } else if (groupCount < 0) {
            feedBuses(fx, mix, n, mode, Sends{kDefaultReverbSend, kDefaultChorusSend});
        }
    } else {
        kiv_voice *const voices = f->voices;
        const int32_t voiceNum = f->voiceNum;
        int32_t *const saved = fx->savedIndex.data();
        const int16_t *const groupOf = fx->voiceGroup.data();
        for (int g = 0; g < groupCount; ++g) fx->groups[g].any = false;
        for (int32_t i = 0; i < voiceNum; ++i) {
            saved[i] = voices[i].presetIndex;
            if (saved[i] != -1) fx->groups[groupOf[i]].any = true;
        }
        bool first = true;
        for (int g = 0; g < groupCount; ++g) {
            if (!fx->groups[g].any) continue;
            // The other groups' voices look free to the mixer for this call.
            for (int32_t i = 0; i < voiceNum; ++i)
                voices[i].presetIndex = (saved[i] != -1 && groupOf[i] == g) ? saved[i] : -1;
            float *const groupMix = fx->groupMix.data();
            kiv_render_float(f, groupMix, n, 0);
            // A voice that ended in this call stays free.
            for (int32_t i = 0; i < voiceNum; ++i) {
                if (saved[i] != -1 && groupOf[i] == g) saved[i] = voices[i].presetIndex;
            }
            if (first) {
                std::memcpy(mix, groupMix, sizeof(float) * static_cast<size_t>(values));
                first = false;
            } else {
                for (int32_t k = 0; k < values; ++k) mix[k] += groupMix[k];
            }
            feedBuses(fx, groupMix, n, mode, fx->groups[g].sends);
        }
        for (int32_t i = 0; i < voiceNum; ++i) voices[i].presetIndex = saved[i];
        if (first) std::fill(mix, mix + values, 0.0f);
    }

    float *const wetLeft = fx->wetLeft.data();
    float *const wetRight = fx->wetRight.data();
    bool wet = false;
    if (fx->reverbOn && !(fx->reverb.idle() &&
                          std::all_of(fx->reverbBus.begin(), fx->reverbBus.begin() + n, [](float x) { return x == 0.0f; }))) {
        std::fill(wetLeft, wetLeft + n, 0.0f);
        std::fill(wetRight, wetRight + n, 0.0f);
        fx->reverb.process(fx->reverbBus.data(), wetLeft, wetRight, n);
        wet = true;
    }
    if (fx->chorusOn && !(fx->chorus.idle() && std::all_of(fx->chorusBus.begin(), fx->chorusBus.begin() + n,
                                                           [](float x) { return x == 0.0f; }))) {
        if (!wet) {
            std::fill(wetLeft, wetLeft + n, 0.0f);
            std::fill(wetRight, wetRight + n, 0.0f);
        }
        fx->chorus.process(fx->chorusBus.data(), wetLeft, wetRight, n);
        wet = true;
    }
    if (!wet) return;
    if (mode == KIV_MONO) {
        for (int32_t k = 0; k < n; ++k) mix[k] += (wetLeft[k] + wetRight[k]) * 0.5f;
    } else if (mode == KIV_STEREO_INTERLEAVED) {
        for (int32_t k = 0; k < n; ++k) {
            mix[2 * k] += wetLeft[k];
            mix[2 * k + 1] += wetRight[k];
        }
    } else {
        for (int32_t k = 0; k < n; ++k) {
            mix[k] += wetLeft[k];
            mix[n + k] += wetRight[k];
        }
    }
}

bool effectsApply(const kiv_effects *fx, const kiv *f) {
    if (!fx || !f || !(fx->reverbOn || fx->chorusOn)) return false;
    const kiv_output_mode mode = f->outputmode;
    return mode == KIV_MONO || mode == KIV_STEREO_INTERLEAVED || mode == KIV_STEREO_SEPARATE;
}

// The library's 16-bit conversion: the limits are -(1 + 383 x 2^-23) and
// 1 + 127 x 2^-23, inside which the truncated product cannot overflow.
int32_t toShort(float x) {
    if (x < -(1.0f + 383.0f * 0x1p-23f)) return -32768;
    if (x > 1.0f + 127.0f * 0x1p-23f) return 32767;
    if (x != x) return 0;
    return static_cast<int32_t>(x * 32767.5f);
}

void storeFloat(float *out, float x, int32_t mixing) {
    if (mixing) {
        *out += x;
    } else {
        *out = x;
    }
}

void storeShort(int16_t *out, float x, int32_t mixing) {
    int32_t v = toShort(x);
    if (mixing) v = std::min(std::max(v + *out, -32768), 32767);
    *out = static_cast<int16_t>(v);
}

// Renders a whole call pass by pass and hands each value to store, at its
// place in the layout of the whole call.
template <typename T, typename Store>
void renderWith(kiv_effects *fx, kiv *f, T *buffer, int32_t samples, int32_t mixing, Store store) {
    const kiv_output_mode mode = f->outputmode;
    const int groupCount = sortVoices(fx, f);
    const float *const mix = fx->mix.data();
    for (int32_t done = 0; done < samples;) {
        const int32_t n = std::min(kChunk, samples - done);
        renderPass(fx, f, n, groupCount);
        if (mode == KIV_STEREO_SEPARATE) {
            for (int32_t k = 0; k < n; ++k) {
                store(&buffer[done + k], mix[k], mixing);
                store(&buffer[samples + done + k], mix[n + k], mixing);
            }
        } else {
            const int32_t width = mode == KIV_MONO ? 1 : 2;
            T *const out = buffer + static_cast<size_t>(done) * width;
            for (int32_t k = 0; k < n * width; ++k) store(&out[k], mix[k], mixing);
        }
        done += n;
    }
}

} // namespace

extern "C" {

int kiv_reverb_preset(const char *name, kiv_reverb_settings *settings) noexcept {
    if (!name || !settings) return 0;
    struct Preset {
        const char *name;
        kiv_reverb_settings settings;
    };
    // Room size, damping, width, level, pre-delay in seconds.
    const Preset presets[] = {
        {"room", {0.30f, 0.60f, 0.80f, 0.45f, 0.005f}},
        {"hall", {0.55f, 0.60f, 1.00f, 0.45f, 0.020f}},
        {"plate", {0.45f, 0.20f, 1.00f, 0.40f, 0.000f}},
        {"cathedral", {0.80f, 0.50f, 1.00f, 0.45f, 0.035f}},
    };
    for (const Preset &p : presets) {
        if (std::strcmp(p.name, name) == 0) {
            *settings = p.settings;
            return 1;
        }
    }
    return 0;
}

int kiv_chorus_preset(const char *name, kiv_chorus_settings *settings) noexcept {
    if (!name || !settings) return 0;
    kiv_chorus_settings s;
    if (std::strcmp(name, "default") == 0) {
        s.voices = 3;
        s.rate = 0.3f;
        s.depth = 6.0f;
        s.level = 0.5f;
    } else if (std::strcmp(name, "wide") == 0) {
        s.voices = 5;
        s.rate = 0.2f;
        s.depth = 10.0f;
        s.level = 0.5f;
    } else {
        return 0;
    }
    *settings = s;
    return 1;
}

kiv_effects *kiv_effects_create(int32_t samplerate) noexcept {
    const int32_t rate = samplerate <= 0 ? 44100 : std::min(samplerate, kMaxRate);
    kiv_effects *fx = new (std::nothrow) kiv_effects;
    if (!fx) return nullptr;
    try {
        fx->groupMix.assign(2 * kChunk, 0.0f);
        fx->mix.assign(2 * kChunk, 0.0f);
        fx->reverbBus.assign(kChunk, 0.0f);
        fx->chorusBus.assign(kChunk, 0.0f);
        fx->wetLeft.assign(kChunk, 0.0f);
        fx->wetRight.assign(kChunk, 0.0f);
    } catch (const std::bad_alloc &) {
        delete fx;
        return nullptr;
    }
    if (!fx->reverb.init(rate) || !fx->chorus.init(rate)) {
        delete fx;
        return nullptr;
    }
    resetSends(fx);
    return fx;
}

void kiv_effects_free(kiv_effects *fx) noexcept { delete fx; }

void kiv_effects_set_reverb(kiv_effects *fx, const kiv_reverb_settings *settings) noexcept {
    if (!fx) return;
    if (!settings) {
        fx->reverbOn = false;
        fx->reverb.clear();
        return;
    }
    fx->reverb.configure(*settings);
    fx->reverbOn = true;
}

void kiv_effects_set_chorus(kiv_effects *fx, const kiv_chorus_settings *settings) noexcept {
    if (!fx) return;
    if (!settings) {
        fx->chorusOn = false;
        fx->chorus.clear();
        return;
    }
    fx->chorus.configure(*settings);
    fx->chorusOn = true;
}

int kiv_effects_reverb_on(const kiv_effects *fx) noexcept { return fx && fx->reverbOn ? 1 : 0; }
int kiv_effects_chorus_on(const kiv_effects *fx) noexcept { return fx && fx->chorusOn ? 1 : 0; }

int kiv_effects_midi_control(kiv_effects *fx, int channel, int controller, int value) noexcept {
    if (controller != 91 && controller != 93) return 0;
    if (!fx || channel < 0 || channel >= KIV_EFFECTS_CHANNELS) return 1;
    const float level = static_cast<float>(std::min(std::max(value, 0), 127)) / 127.0f;
    if (controller == 91) {
        fx->sends[channel].reverb = level;
    } else {
        fx->sends[channel].chorus = level;
    }
    return 1;
}

void kiv_effects_set_sends(kiv_effects *fx, int channel, float reverb, float chorus) noexcept {
    if (!fx || channel < 0 || channel >= KIV_EFFECTS_CHANNELS) return;
    fx->sends[channel] = Sends{kivfx::clampSetting(reverb, 0.0f, 1.0f), kivfx::clampSetting(chorus, 0.0f, 1.0f)};
}

float kiv_effects_get_reverb_send(const kiv_effects *fx, int channel) noexcept {
    return fx ? fx->sends[sendSlot(channel)].reverb : kDefaultReverbSend;
}

float kiv_effects_get_chorus_send(const kiv_effects *fx, int channel) noexcept {
    return fx ? fx->sends[sendSlot(channel)].chorus : kDefaultChorusSend;
}

void kiv_effects_reset_sends(kiv_effects *fx) noexcept {
    if (fx) resetSends(fx);
}

void kiv_effects_clear(kiv_effects *fx) noexcept {
    if (!fx) return;
    fx->reverb.clear();
    fx->chorus.clear();
}

int kiv_effects_ringing(const kiv_effects *fx) noexcept {
    if (!fx) return 0;
    return (fx->reverbOn && !fx->reverb.idle()) || (fx->chorusOn && !fx->chorus.idle()) ? 1 : 0;
}

void kiv_effects_render_float(kiv_effects *fx, kiv *f, float *buffer, int32_t samples, int32_t flag_mixing) noexcept {
    if (!effectsApply(fx, f) || samples <= 0 || !buffer) {
        kiv_render_float(f, buffer, samples, flag_mixing);
        return;
    }
    renderWith(fx, f, buffer, samples, flag_mixing, storeFloat);
}

void kiv_effects_render_short(kiv_effects *fx, kiv *f, int16_t *buffer, int32_t samples, int32_t flag_mixing) noexcept {
    if (!effectsApply(fx, f) || samples <= 0 || !buffer) {
        kiv_render_short(f, buffer, samples, flag_mixing);
        return;
    }
    renderWith(fx, f, buffer, samples, flag_mixing, storeShort);
}

} // extern "C"
