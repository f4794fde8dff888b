// MIDI-style channels: a lazily created table of per-channel preset, bank,
// pan, volume, pitch wheel, pitch range and tuning. A channel's settings are
// applied to every voice that a note-on on it starts, and a change of a
// setting is applied at once to the voices already sounding on the channel.
#include "channels/channels.h"
#include "ext/font_ext.h"
#include "sf2/sf2_model.h"

#include <math.h>
#include <stdint.h>

namespace {

const uint16_t kWheelCentre = 8192;

void setDefaults(kiv_channel *c) noexcept {
    c->presetIndex = 0;
    c->bank = 0;
    c->pitchWheel = kWheelCentre;
    c->midiPan = 8192;
    c->midiVolume = 16383;
    c->midiExpression = 16383;
    c->midiRpn = 0xFFFF;
    c->midiData = 0;
    c->panOffset = 0.0f;
    c->gainDB = 0.0f;
    c->pitchRange = 2.0f;
    c->tuning = 0.0f;
}

// The record of an existing channel, or null. Never creates anything; a
// negative number names no channel.
kiv_channel *existing(const kiv *f, int channel) noexcept {
    const kiv_channels *table = f->channels;
    if (!table || channel < 0 || channel >= table->channelNum) return nullptr;
    return &table->channels[channel];
}

// Voices of a channel: active and started on it. Voices started without a
// channel table carry -1 and so belong to no channel.
bool onChannel(const kiv_voice &v, int channel) noexcept { return !kiv_voice_is_free(&v) && v.channel == channel; }

// Semitones of pitch shift from the wheel, its range and the tuning. 16383
// steps have no middle, so the formula puts 8192 a hair above the centre; the
// centred wheel is tested exactly and bends by nothing.
float pitchShift(const kiv_channel *c) noexcept {
    if (c->pitchWheel == kWheelCentre) return c->tuning;
    return c->pitchRange * (c->pitchWheel / 16383.0f) * 2.0f - c->pitchRange + c->tuning;
}

} // namespace

extern "C" void kiv_channel_pan_voice(kiv_voice *v, float p) noexcept {
    if (p <= -0.5f) {
        v->panLeft = 1.0f;
        v->panRight = 0.0f;
    } else if (p >= 0.5f) {
        v->panLeft = 0.0f;
        v->panRight = 1.0f;
    } else {
        v->panLeft = sqrtf(0.5f - p);
        v->panRight = sqrtf(0.5f + p);
    }
}

namespace {

// Settings that name no value: NaN for every setting, and infinity where no
// finite level or pitch can come of it. Such a call is ignored whole.
bool isNaN(float x) noexcept { return x != x; }
bool notFinite(float x) noexcept { return isNaN(x) || x == INFINITY || x == -INFINITY; }

// Bank lookup of a preset number; the index, or -1.
int lookup(const kiv *f, int bank, int number) noexcept { return kiv_get_presetindex(f, bank, number); }

} // namespace

extern "C" {

kiv_channel *kiv_channel_init(kiv *f, int channel) noexcept {
    if (channel < 0) return nullptr;
    kiv_channels *table = f->channels;
    if (table && channel < table->channelNum) return &table->channels[channel];

    // Sizes in 64 bits: channel + 1 overflows for INT32_MAX, and the byte count
    // must fit size_t on every platform. A table that cannot hold the channel
    // is not touched at all.
    int64_t count = static_cast<int64_t>(channel) + 1;
    if (count > INT32_MAX) return nullptr;
    if (static_cast<uint64_t>(count) > SIZE_MAX / sizeof(kiv_channel)) return nullptr;
    size_t bytes = static_cast<size_t>(count) * sizeof(kiv_channel);

    bool created = false;
    if (!table) {
        table = static_cast<kiv_channels *>(kiv_mem_alloc(sizeof(kiv_channels)));
        if (!table) return nullptr;
        table->setupVoice = kiv_channel_setup_voice;
        table->channels = nullptr;
        table->channelNum = 0;
        table->activeChannel = 0;
        created = true;
    }

    // The channels' private records first; room to spare harms nothing.
    kiv_channel *grown = kiv_font_ext_channels_reserve(f, static_cast<int32_t>(count))
                             ? static_cast<kiv_channel *>(kiv_mem_realloc(table->channels, bytes))
                             : nullptr;
    if (!grown) {
        // Out of memory: the font keeps what it had. A table made just now
        // has no channel yet and goes again, so a table never exists empty.
        if (created) kiv_mem_free(table);
        return nullptr;
    }
    kiv_font_ext *ext = kiv_font_ext_of(f);
    for (int64_t i = table->channelNum; i < count; ++i) {
        setDefaults(&grown[i]);
        kiv_channel_ext_reset(&ext->channels[i], ext->model);
    }
    table->channels = grown;
    table->channelNum = static_cast<int32_t>(count);
    f->channels = table;
    return &grown[channel];
}

void kiv_channel_setup_voice(kiv *f, kiv_voice *v) noexcept {
    const kiv_channels *table = f->channels;
    const kiv_channel *c = table ? existing(f, table->activeChannel) : nullptr;
    if (!c) {
        // The active channel always exists while the table does; should it
        // not, the voice is set up as without channels.
        v->channel = -1;
        kiv_voice_calcpitchratio(v, 0.0f, f->outSampleRate);
        v->panLeft = sqrtf(0.5f - v->region->pan);
        v->panRight = sqrtf(0.5f + v->region->pan);
        return;
    }
    v->channel = table->activeChannel;
    v->gainDB = c->gainDB + v->gainDB;
    kiv_voice_calcpitchratio(v, pitchShift(c), f->outSampleRate);
    kiv_channel_pan_voice(v, c->panOffset + v->region->pan);
}

void kiv_channel_applypitch(kiv *f, int channel, kiv_channel *c) noexcept {
    if (channel < 0) return;
    float shift = pitchShift(c);
    const kiv_font_ext *ext = kiv_font_ext_of(f);
    for (int32_t i = 0, end = kiv_voice_pool_end(f); i < end; ++i) {
        kiv_voice &v = f->voices[i];
        if (!onChannel(v, channel)) continue;
        const kiv_sf2_region *sf2 = i < ext->voiceCapacity ? ext->voices[i].sf2 : nullptr;
        kiv_voice_calcpitchratio(&v, sf2 ? kiv_sf2_pitch_shift(c, sf2->wheelAmount) : shift, f->outSampleRate);
    }
}

// ---- Preset choice ---------------------------------------------------------

void kiv_channel_set_presetindex(kiv *f, int channel, int preset_index) noexcept {
    kiv_channel *c = kiv_channel_init(f, channel);
    if (c) c->presetIndex = static_cast<uint16_t>(preset_index);
}

int kiv_channel_set_presetnumber(kiv *f, int channel, int preset_number, int drums) noexcept {
    kiv_channel *c = kiv_channel_init(f, channel);
    if (!c) return 0;
    int bank = c->bank & 0x7FFF;
    int index = -1;
    if (drums) {
        // A drum channel prefers the drum variant of its own bank, then the
        // general drum bank, then that bank's standard kit, and only then a
        // melodic preset of its bank.
        index = lookup(f, (c->bank & 0x7F7F) | 0x80, preset_number);
        if (index == -1) index = lookup(f, 128, preset_number);
        if (index == -1) index = lookup(f, 128, 0);
        if (index == -1) index = lookup(f, bank, preset_number);
    } else {
        index = lookup(f, bank, preset_number);
    }
    if (index == -1) index = lookup(f, 0, preset_number);
    if (index == -1) return 0;
    c->presetIndex = static_cast<uint16_t>(index);
    return 1;
}

void kiv_channel_set_bank(kiv *f, int channel, int bank) noexcept {
    kiv_channel *c = kiv_channel_init(f, channel);
    if (c) c->bank = static_cast<uint16_t>(bank);
}

int kiv_channel_set_bank_preset(kiv *f, int channel, int bank, int preset_number) noexcept {
    kiv_channel *c = kiv_channel_init(f, channel);
    if (!c) return 0;
    int index = lookup(f, bank, preset_number);
    if (index == -1) return 0;
    c->presetIndex = static_cast<uint16_t>(index);
    c->bank = static_cast<uint16_t>(bank);
    return 1;
}

// ---- Pan, volume, pitch ------------------------------------------------------

void kiv_channel_set_pan(kiv *f, int channel, float pan) noexcept {
    if (isNaN(pan)) return; // an infinite pan is hard left or right by the pan law
    kiv_channel *c = kiv_channel_init(f, channel);
    if (!c) return;
    const kiv_font_ext *ext = kiv_font_ext_of(f);
    for (int32_t i = 0, end = kiv_voice_pool_end(f); i < end; ++i) {
        kiv_voice &v = f->voices[i];
        if (!onChannel(v, channel)) continue;
        const kiv_voice_ext *x = i < ext->voiceCapacity ? &ext->voices[i] : nullptr;
        if (x && x->sf2)
            kiv_sf2_pan(&v, x->live.pan + 0.5f * x->inputs.pan + (pan - 0.5f));
        else
            kiv_channel_pan_voice(&v, v.region->pan + pan - 0.5f);
    }
    c->panOffset = pan - 0.5f;
}

void kiv_channel_set_volume(kiv *f, int channel, float volume) noexcept {
    // Minus infinity is a gain below zero and so silence, like any other.
    if (isNaN(volume) || volume == INFINITY) return;
    kiv_channel *c = kiv_channel_init(f, channel);
    if (!c) return;
    float gainDB = kiv_gainToDecibels(volume);
    // Sounding voices take the change as a difference in dB, so nothing has
    // to be recomputed from their regions.
    float diff = gainDB - c->gainDB;
    if (diff == 0.0f) return;
    for (int32_t i = 0, end = kiv_voice_pool_end(f); i < end; ++i) {
        kiv_voice &v = f->voices[i];
        if (onChannel(v, channel)) v.gainDB += diff;
    }
    c->gainDB = gainDB;
}

void kiv_channel_set_pitchwheel(kiv *f, int channel, int pitch_wheel) noexcept {
    kiv_channel *c = kiv_channel_init(f, channel);
    if (!c || c->pitchWheel == pitch_wheel) return;
    c->pitchWheel = static_cast<uint16_t>(pitch_wheel);
    kiv_channel_applypitch(f, channel, c);
}

void kiv_channel_set_pitchrange(kiv *f, int channel, float pitch_range) noexcept {
    if (notFinite(pitch_range)) return;
    kiv_channel *c = kiv_channel_init(f, channel);
    if (!c || c->pitchRange == pitch_range) return;
    c->pitchRange = pitch_range;
    // A centred wheel bends by nothing whatever the range.
    if (c->pitchWheel != kWheelCentre) kiv_channel_applypitch(f, channel, c);
}

void kiv_channel_set_tuning(kiv *f, int channel, float tuning) noexcept {
    if (notFinite(tuning)) return;
    kiv_channel *c = kiv_channel_init(f, channel);
    if (!c) return;
    // A tuning set whole is what later fine and coarse tuning messages
    // change a part of: its whole semitones and its fraction.
    kiv_channel_ext *x = kiv_font_ext_channel(f, channel);
    if (x) {
        x->coarseTuning = truncf(tuning);
        x->fineTuning = tuning - x->coarseTuning;
    }
    kiv_channel_retune(f, channel, c, tuning);
}

void kiv_channel_retune(kiv *f, int channel, kiv_channel *c, float tuning) noexcept {
    if (notFinite(tuning) || c->tuning == tuning) return;
    c->tuning = tuning;
    kiv_channel_applypitch(f, channel, c);
}

// ---- Notes -------------------------------------------------------------------

void kiv_channel_note_on(kiv *f, int channel, int key, float vel) noexcept {
    kiv_channel *c = existing(f, channel);
    if (!c) return;
    f->channels->activeChannel = channel;
    kiv_note_on(f, c->presetIndex, key, vel);
}

void kiv_channel_note_off(kiv *f, int channel, int key) noexcept {
    if (channel < 0) return;
    // One pass finds the oldest held note of the key and the slot range that
    // carries it; the release pass walks only that range.
    int32_t first = -1, last = -1;
    uint32_t oldest = 0;
    for (int32_t i = 0, end = kiv_voice_pool_end(f); i < end; ++i) {
        const kiv_voice &v = f->voices[i];
        if (!onChannel(v, channel) || v.key != key || !kiv_voice_is_held(&v)) continue;
        if (first == -1 || kiv_start_order_older(f, v.startOrder, oldest)) {
            oldest = v.startOrder;
            first = last = i;
        } else if (v.startOrder == oldest) {
            last = i;
        }
    }
    if (first == -1) return;
    for (int32_t i = first; i <= last; ++i) {
        kiv_voice &v = f->voices[i];
        if (onChannel(v, channel) && v.key == key && kiv_voice_is_held(&v) && v.startOrder == oldest) kiv_voice_end(f, &v);
    }
}

void kiv_channel_note_off_all(kiv *f, int channel) noexcept {
    if (channel < 0) return;
    for (int32_t i = 0, end = kiv_voice_pool_end(f); i < end; ++i) {
        kiv_voice &v = f->voices[i];
        if (onChannel(v, channel) && kiv_voice_is_held(&v)) kiv_voice_end(f, &v);
    }
}

void kiv_channel_sounds_off_all(kiv *f, int channel) noexcept {
    if (channel < 0) return;
    for (int32_t i = 0, end = kiv_voice_pool_end(f); i < end; ++i) {
        kiv_voice &v = f->voices[i];
        if (!onChannel(v, channel)) continue;
        // A voice releasing with no release time is already ending as fast as
        // it can.
        if (v.ampEnv.segment >= KIV_SEGMENT_RELEASE && v.ampEnv.params.release == 0.0f) continue;
        kiv_voice_endquick(f, &v);
    }
}

// ---- Getters -------------------------------------------------------------------

int kiv_channel_get_preset_index(kiv *f, int channel) noexcept {
    const kiv_channel *c = existing(f, channel);
    return c ? c->presetIndex : 0;
}

int kiv_channel_get_preset_bank(kiv *f, int channel) noexcept {
    const kiv_channel *c = existing(f, channel);
    return c ? (c->bank & 0x7FFF) : 0;
}

int kiv_channel_get_preset_number(kiv *f, int channel) noexcept {
    const kiv_channel *c = existing(f, channel);
    // The preset index is stored without a test, so it may name no preset.
    if (!c || !f->presets || c->presetIndex >= f->presetNum) return 0;
    return f->presets[c->presetIndex].preset;
}

float kiv_channel_get_pan(kiv *f, int channel) noexcept {
    const kiv_channel *c = existing(f, channel);
    return c ? c->panOffset + 0.5f : 0.5f;
}

float kiv_channel_get_volume(kiv *f, int channel) noexcept {
    const kiv_channel *c = existing(f, channel);
    return c ? kiv_decibelsToGain(c->gainDB) : 1.0f;
}

int kiv_channel_get_pitchwheel(kiv *f, int channel) noexcept {
    const kiv_channel *c = existing(f, channel);
    return c ? c->pitchWheel : kWheelCentre;
}

float kiv_channel_get_pitchrange(kiv *f, int channel) noexcept {
    const kiv_channel *c = existing(f, channel);
    return c ? c->pitchRange : 2.0f;
}

float kiv_channel_get_tuning(kiv *f, int channel) noexcept {
    const kiv_channel *c = existing(f, channel);
    return c ? c->tuning : 0.0f;
}

} // extern "C"
