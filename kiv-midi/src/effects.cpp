// The effects unit of kiv_effects.h: send levels per channel (basic model) or
// per voice (sf2 model), the rendering of the font in groups of equal sends,
// and the reverb and chorus buses.
#include "kiv/kiv_effects.h"
#include "kiv/kiv_ext.h"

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

// What the unit keeps of one voice slot between sorting and rendering.
struct Slot {
    Sends sends;   // the voice's own sends (sf2 model)
    int32_t group; // its group; -1 for a slot free when the voices were sorted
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
    // Per voice slot, all of the same size, slotCount: what the sort found,
    // the active slots in the sf2 model's order, the mask of the group being
    // rendered, and the groups (a group holds at least one voice, so there
    // are never more groups than slots).
    std::vector<Slot> slots;
    std::vector<int32_t> order;
    std::vector<uint8_t> mask;
    std::vector<Group> groups;
    size_t slotCount = 0;
    // The basic model's groups by channel: the send table's slot gives its group.
    int32_t channelGroup[KIV_EFFECTS_CHANNELS + 1];
    // The sends of the whole mix when the tables could not grow.
    Sends fallback;
};

namespace {

void resetSends(kiv_effects *fx) {
    for (Sends &s : fx->sends) s = Sends{kDefaultReverbSend, kDefaultChorusSend};
}

int sendSlot(int32_t channel) {
    return channel >= 0 && channel < KIV_EFFECTS_CHANNELS ? channel : kOtherChannels;
}

// Gives every per-slot table room for n slots, all of them or none: should
// one allocation fail, every table keeps its old size, so a render never
// reads one table past its end by the size of another.
bool growTables(kiv_effects *fx, size_t n) {
    try {
        std::vector<Slot> slots(n);
        std::vector<int32_t> order(n);
        std::vector<uint8_t> mask(n);
        std::vector<Group> groups(n);
        fx->slots.swap(slots);
        fx->order.swap(order);
        fx->mask.swap(mask);
        fx->groups.swap(groups);
    } catch (const std::bad_alloc &) {
        return false;
    }
    fx->slotCount = n;
    return true;
}

// A send to an effect that is off changes nothing, so it does not split the
// voices into more groups.
Sends audible(const kiv_effects *fx, Sends s) {
    if (!fx->reverbOn) s.reverb = 0.0f;
    if (!fx->chorusOn) s.chorus = 0.0f;
    return s;
}

// The basic model: the voices of channels with equal sends form a group, in
// the order their first voices have in the pool.
int sortByChannel(kiv_effects *fx, const kiv *f, int32_t voiceNum) {
    std::fill(std::begin(fx->channelGroup), std::end(fx->channelGroup), -1);
    int count = 0;
    for (int32_t i = 0; i < voiceNum; ++i) {
        const kiv_voice &v = f->voices[i];
        Slot &slot = fx->slots[static_cast<size_t>(i)];
        slot.group = -1;
        if (v.presetIndex == -1) continue;
        const int channel = sendSlot(v.channel);
        int32_t g = fx->channelGroup[channel];
        if (g < 0) {
            const Sends s = audible(fx, fx->sends[channel]);
            g = 0;
            while (g < count && !(fx->groups[static_cast<size_t>(g)].sends == s)) ++g;
            if (g == count) fx->groups[static_cast<size_t>(count++)] = Group{s, false};
            fx->channelGroup[channel] = g;
        }
        slot.group = g;
    }
    return count;
}

// The sf2 model: each voice sends by its own send values, which its font,
// its channel's controllers 91 and 93 and its modulators give it; voices of
// equal sends form a group, the groups in the order of their sends.
int sortBySends(kiv_effects *fx, const kiv *f, int32_t voiceNum) {
    Slot *const slots = fx->slots.data();
    int32_t *const order = fx->order.data();
    int32_t active = 0;
    for (int32_t i = 0; i < voiceNum; ++i) {
        slots[i].group = -1;
        if (f->voices[i].presetIndex == -1) continue;
        Sends s{0.0f, 0.0f};
        kiv_voice_get_sends(f, i, &s.reverb, &s.chorus);
        slots[i].sends = audible(fx, s);
        order[active++] = i;
    }
    // Equal sends end up side by side, each run a group; the slot number
    // settles ties, so the order is the same on every run.
    std::sort(order, order + active, [slots](int32_t a, int32_t b) {
        const Sends &x = slots[a].sends, &y = slots[b].sends;
        if (x.reverb != y.reverb) return x.reverb < y.reverb;
        if (x.chorus != y.chorus) return x.chorus < y.chorus;
        return a < b;
    });
    int count = 0;
    for (int32_t k = 0; k < active; ++k) {
        const Sends &s = slots[order[k]].sends;
        if (count == 0 || !(fx->groups[static_cast<size_t>(count - 1)].sends == s))
            fx->groups[static_cast<size_t>(count++)] = Group{s, false};
        slots[order[k]].group = count - 1;
    }
    return count;
}

// Sorts the active voices into groups of equal sends; returns the number of
// groups, or -1 when the tables could not grow (everything then plays as one
// group with fx->fallback's sends).
int sortVoices(kiv_effects *fx, kiv *f) {
    const bool sf2 = kiv_get_model(f) == KIV_MODEL_SF2;
    const int32_t voiceNum = std::max<int32_t>(f->voiceNum, 0);
    if (static_cast<size_t>(voiceNum) > fx->slotCount && !growTables(fx, static_cast<size_t>(voiceNum))) {
        fx->fallback = Sends{kDefaultReverbSend, kDefaultChorusSend};
        if (sf2) {
            // The first active voice's sends, for lack of room to tell them apart.
            fx->fallback = Sends{0.0f, 0.0f};
            for (int32_t i = 0; i < voiceNum; ++i)
                if (kiv_voice_get_sends(f, i, &fx->fallback.reverb, &fx->fallback.chorus)) break;
        }
        return -1;
    }
    return sf2 ? sortBySends(fx, f, voiceNum) : sortByChannel(fx, f, voiceNum);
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

    // The library reads a mask entry for each slot of the pool; the sort
    // made the tables that large, or found no room and asked for one group.
    if (groupCount <= 1 || static_cast<size_t>(f->voiceNum) > fx->slotCount) {
        // One group (or none): the library's own mix.
        kiv_render_float(f, mix, n, 0);
        if (groupCount == 1) {
            feedBuses(fx, mix, n, mode, fx->groups[0].sends);
        } else if (groupCount != 0) {
            feedBuses(fx, mix, n, mode, fx->fallback);
        }
    } else {
        // Each group by itself: the library renders the voices its mask
        // marks, each exactly as in a render of all voices.
        const kiv_voice *const voices = f->voices;
        const int32_t voiceNum = f->voiceNum;
        const Slot *const slots = fx->slots.data();
        uint8_t *const mask = fx->mask.data();
        for (int g = 0; g < groupCount; ++g) fx->groups[static_cast<size_t>(g)].any = false;
        for (int32_t i = 0; i < voiceNum; ++i) {
            if (voices[i].presetIndex != -1 && slots[i].group >= 0)
                fx->groups[static_cast<size_t>(slots[i].group)].any = true;
        }
        bool first = true;
        for (int g = 0; g < groupCount; ++g) {
            const Group &group = fx->groups[static_cast<size_t>(g)];
            if (!group.any) continue;
            for (int32_t i = 0; i < voiceNum; ++i) mask[i] = slots[i].group == g;
            float *const groupMix = fx->groupMix.data();
            kiv_render_float_voices(f, groupMix, n, 0, mask);
            if (first) {
                std::memcpy(mix, groupMix, sizeof(float) * static_cast<size_t>(values));
                first = false;
            } else {
                for (int32_t k = 0; k < values; ++k) mix[k] += groupMix[k];
            }
            feedBuses(fx, groupMix, n, mode, group.sends);
        }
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
    fx->fallback = Sends{kDefaultReverbSend, kDefaultChorusSend};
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
