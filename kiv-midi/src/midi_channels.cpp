#include "midi_channels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kivmidi {

namespace {

constexpr int kDefaultDrumChannel = 9; // MIDI channel 10

enum Controller {
    kBankMsb = 0,
    kModulation = 1,
    kPortamentoTime = 5,
    kDataEntryMsb = 6,
    kVolume = 7,
    kPan = 10,
    kExpression = 11,
    kBankLsb = 32,
    kPortamentoTimeLsb = 37,
    kDataEntryLsb = 38,
    kSustain = 64,
    kPortamento = 65,
    kSostenuto = 66,
    kSoftPedal = 67,
    kLegato = 68,
    kPortamentoControl = 84,
    kReverbSend = 91,
    kChorusSend = 93,
    kDataIncrement = 96,
    kDataDecrement = 97,
    kNrpnLsb = 98,
    kNrpnMsb = 99,
    kRpnLsb = 100,
    kRpnMsb = 101,
    kAllSoundOff = 120,
    kResetControllers = 121,
    kAllNotesOff = 123,
    kMonoOn = 126,
    kPolyOn = 127,
};

// Decibels the standard's velocity curve takes off beyond the font's own
// response at each MIDI velocity: the font takes 20 x log10(127 / v) dB, the
// curve 40 x log10(127 / v) dB, so this is -20 x log10(127 / v), worked out in
// double precision and rounded once to float. The values are written out
// rather than computed at run time, because a C library's log10 may differ in
// the last bit from another's, and the table must be the same everywhere.
const float kCurveExtraDB[128] = {
    0.0f, -42.0760727f, -36.0554733f, -32.5336494f, -30.034874f, -28.096674f,
    -26.5130501f, -25.1741142f, -24.0142746f, -22.9912243f, -22.0760746f, -21.2482204f,
    -20.4924488f, -19.7972069f, -19.153513f, -18.5542488f, -17.9936752f, -17.4670963f,
    -16.9706249f, -16.5010033f, -16.0554752f, -15.6316881f, -15.2276211f, -14.8415174f,
    -14.4718494f, -14.1172743f, -13.7766075f, -13.4487991f, -13.1329136f, -12.8281145f,
    -12.5336494f, -12.2488403f, -11.9730749f, -11.7057953f, -11.446496f, -11.1947136f,
    -10.9500246f, -10.7120399f, -10.4804029f, -10.2547827f, -10.0348749f, -9.82039738f,
    -9.61108875f, -9.4067049f, -9.20702076f, -9.01182461f, -8.82091808f, -8.63411713f,
    -8.45125008f, -8.2721529f, -8.09667397f, -7.9246707f, -7.75600767f, -7.5905571f,
    -7.42819929f, -7.26882076f, -7.11231375f, -6.95857716f, -6.80751467f, -6.65903425f,
    -6.5130496f, -6.36947775f, -6.22824049f, -6.08926344f, -5.95247507f, -5.8178072f,
    -5.68519592f, -5.5545783f, -5.42589617f, -5.29909277f, -5.17411375f, -5.05090761f,
    -4.92942429f, -4.80961704f, -4.69144011f, -4.57484913f, -4.45980263f, -4.34626007f,
    -4.23418236f, -4.12353277f, -4.0142746f, -3.90637398f, -3.7997973f, -3.69451261f,
    -3.59048867f, -3.48769593f, -3.3861053f, -3.28568935f, -3.18642092f, -3.08827424f,
    -2.99122429f, -2.89524651f, -2.80031776f, -2.70641541f, -2.61351728f, -2.52160239f,
    -2.43064976f, -2.34063983f, -2.25155282f, -2.16337061f, -2.07607436f, -1.98964691f,
    -1.90407097f, -1.81932998f, -1.73540759f, -1.65228844f, -1.56995714f, -1.48839891f,
    -1.40759933f, -1.32754445f, -1.24822068f, -1.16961479f, -1.09171402f, -1.01450551f,
    -0.937977374f, -0.862117589f, -0.786914647f, -0.712357163f, -0.638434291f, -0.565135181f,
    -0.492449492f, -0.420367002f, -0.348877817f, -0.277972192f, -0.207640722f, -0.137874156f,
    -0.0686635152f, -0.0f,
};
// Up to this many note-offs at one frame go to the font one by one.
constexpr uint64_t kOneByOneReleases = 16;

void increment(uint32_t &count) {
    if (count != UINT32_MAX) ++count;
}

void addCounts(uint32_t &count, uint32_t n) { count = n > UINT32_MAX - count ? UINT32_MAX : count + n; }

void decrement(uint32_t &count) {
    if (count != 0) --count;
}

// What a reset gives each controller in the basic model, as the font's
// channels start there: full volume and expression, a centred pan and the
// usual reverb send. The sf2 model's reset values are the font's own.
constexpr uint8_t defaultController(int number) {
    switch (number) {
    case kVolume:
    case kExpression: return 127;
    case kPan: return 64;
    case kReverbSend: return 40;
    default: return 0;
    }
}

// Every controller's reset value in the basic model, a row to copy.
struct DefaultControllers {
    uint8_t value[128];
    constexpr DefaultControllers() : value() {
        for (int number = 0; number < 128; ++number) value[number] = defaultController(number);
    }
};
constexpr DefaultControllers kDefaultControllers;

// A channel number no font has: the font gives its model's reset values for it.
constexpr int kNoChannel = 0x7FFFFFFF;

// Controllers a GM reset in the sf2 model leaves to the font's own reset:
// bank select goes with the program, data entry would change the selected
// parameter, and the parameter numbers are deselected by name.
bool resetBySelection(int number) {
    switch (number) {
    case kBankMsb:
    case kBankLsb:
    case kDataEntryMsb:
    case kDataEntryLsb:
    case kDataIncrement:
    case kDataDecrement:
    case kNrpnLsb:
    case kNrpnMsb:
    case kRpnLsb:
    case kRpnMsb: return true;
    default: return false;
    }
}

} // namespace

bool MidiChannels::attach(kiv *font) noexcept {
    font_ = font;
    if (!setPolyphony(polyphony_)) return false;
    for (int ch = 0; ch < kChannels; ++ch) drum_[ch] = ch == kDefaultDrumChannel;
    // A note-on on a channel the font has not created yet is dropped, so all
    // sixteen exist from the start; touching the last creates them all.
    kiv_channel_set_presetnumber(font_, kChannels - 1, 0, 0);
    if (!font_->channels || font_->channels->channelNum < kChannels) return false;
    resetAll();
    return true;
}

void MidiChannels::setGain(float gainDB) { gainDB_ = gainDB; }

namespace {

// A voice's level in steps of about 6 dB (factors of 2), 0 (silent, or 150 dB
// down) to 31: its envelope's level and its gain, with nothing but exact
// operations, so that every machine steals the same voices.
uint64_t loudnessSteps(const kiv_voice &v) {
    const float level = v.ampEnv.level;
    if (!(level > 0.0f)) return 0;
    int exponent = 0;
    std::frexp(level, &exponent); // level = m x 2^exponent, 0.5 <= m < 1
    const float gainSteps = v.gainDB / 6.0206f;
    const float steps = static_cast<float>(exponent) + (gainSteps == gainSteps ? gainSteps : 0.0f) + 25.0f;
    return !(steps > 0.0f) ? 0 : steps >= 31.0f ? 31 : static_cast<uint64_t>(steps);
}

} // namespace

void MidiChannels::trimToPolyphony() {
    // Only where the pool is larger than the polyphony can a note of many
    // layers start more voices than room was made for: its last ones go.
    if (font_->voiceNum <= bound()) return;
    const kiv_voice *voices = font_->voices;
    int32_t sounding = kiv_active_voice_count(font_);
    const uint32_t note = font_->voicePlayIndex - 1;
    for (int32_t i = font_->voiceNum - 1; i >= 0 && sounding > bound(); --i)
        if (voices[i].presetIndex != -1 && voices[i].startOrder == note) {
            kiv_voice_stop(font_, i);
            --sounding;
        }
}

bool MidiChannels::setPolyphony(int32_t voices) noexcept {
    if (voices < 1 || voices > KIV_MIDI_MAX_POLYPHONY) return false;
    // A pool still growing on demand is fixed at the polyphony (and grows
    // with it later; it never shrinks): a note that would start more voices
    // than it has room for gets what there is, and the pool never grows past
    // it. A pool the host fixed stays as the host made it.
    if (font_->maxVoiceNum == 0 || ownPool_) {
        ownPool_ = true;
        kiv_set_max_voices(font_, voices);
        if (font_->voiceNum < voices) return false;
    }
    try {
        const size_t n = static_cast<size_t>(font_->voiceNum);
        orders_.reserve(n);
        victims_.reserve(n);
    } catch (...) {
        return false;
    }
    polyphony_ = voices;
    return true;
}

void MidiChannels::makeRoom(int ch, int key, int velocity) {
    const kiv_channels *table = font_->channels;
    if (!table || ch >= table->channelNum) return;
    const int preset = table->channels[ch].presetIndex;
    if (preset >= font_->presetNum) return;
    // The voices the note asks for: its preset's regions that take the key
    // and velocity, counted up to the polyphony.
    const kiv_preset &p = font_->presets[preset];
    int32_t wanted = 0;
    for (int32_t i = 0; i < p.regionNum && wanted < bound(); ++i) {
        const kiv_region &r = p.regions[i];
        wanted += key >= r.loKey && key <= r.hiKey && velocity >= r.loVel && velocity <= r.hiVel;
    }
    const kiv_voice *voices = font_->voices;
    const int32_t n = std::min(font_->voiceNum, static_cast<int32_t>(victims_.capacity()));
    const int64_t excess = static_cast<int64_t>(kiv_active_voice_count(font_)) + wanted - bound();
    if (excess <= 0) return;
    // Least missed first: voices already released, then the quietest (by
    // their envelope level, in steps of 6 dB), then the oldest. The key packs
    // all three above the slot number, so one sort orders them.
    victims_.clear();
    for (int32_t i = 0; i < n; ++i) {
        const kiv_voice &v = voices[i];
        if (v.presetIndex == -1) continue;
        const uint64_t held = v.ampEnv.segment < KIV_SEGMENT_RELEASE ? 1 : 0;
        const uint64_t loudness = loudnessSteps(v);
        constexpr uint32_t kAgeMax = (1u << 26) - 1;
        const uint32_t age = std::min(font_->voicePlayIndex - v.startOrder, kAgeMax);
        victims_.push_back(held << 63 | loudness << 58 | static_cast<uint64_t>(kAgeMax - age) << 32 |
                           static_cast<uint32_t>(i));
    }
    const size_t take = static_cast<size_t>(std::min<int64_t>(excess, static_cast<int64_t>(victims_.size())));
    std::partial_sort(victims_.begin(), victims_.begin() + static_cast<long>(take), victims_.end());
    for (size_t k = 0; k < take; ++k) kiv_voice_stop(font_, static_cast<int32_t>(victims_[k] & 0xFFFFFFFFu));
    stolen_ += take;
}

void MidiChannels::apply(uint8_t status, uint8_t data1, uint8_t data2) {
    const int ch = status & 0x0F;
    data1 &= 0x7F;
    data2 &= 0x7F;
    switch (status & 0xF0) {
    case 0x80: noteOff(ch, data1); break;
    case 0x90:
        if (data2 == 0) {
            noteOff(ch, data1);
        } else {
            noteOn(ch, data1, data2);
        }
        break;
    case 0xA0: kiv_channel_set_key_pressure(font_, ch, data1, data2); break;
    case 0xB0: control(ch, data1, data2); break;
    case 0xC0: programChange(ch, data1); break;
    // The sf2 model's modulators read the pressures; the basic model keeps them.
    case 0xD0: kiv_channel_set_pressure(font_, ch, data1); break;
    case 0xE0: kiv_channel_set_pitchwheel(font_, ch, data1 | (data2 << 7)); break;
    default: break;
    }
}

void MidiChannels::applyState(uint8_t status, uint8_t data1, uint8_t data2) {
    switch (status & 0xF0) {
    case 0xA0:
    case 0xB0:
    case 0xC0:
    case 0xD0:
    case 0xE0: apply(status, data1, data2); break;
    default: break;
    }
}

// Notes of a key handed to the font and not yet held back or released: what
// a note-off of the key ends in the sf2 model.
uint32_t MidiChannels::unmarked(const Channel &c, int key) const {
    const uint64_t marked = uint64_t{c.sustained[key]} + c.sostenuto[key] + c.pending[key] + c.deferred[key];
    return c.active[key] > marked ? static_cast<uint32_t>(c.active[key] - marked) : 0;
}

void MidiChannels::holdKey(Channel &c, int key, int velocity) {
    letGo(c, key);
    c.held[c.heldNum++] = static_cast<uint8_t>(key);
    c.heldVelocity[key] = static_cast<uint8_t>(velocity);
}

bool MidiChannels::letGo(Channel &c, int key) {
    for (int i = 0; i < c.heldNum; ++i) {
        if (c.held[i] != key) continue;
        std::memmove(c.held + i, c.held + i + 1, static_cast<size_t>(c.heldNum - i - 1));
        --c.heldNum;
        return true;
    }
    return false;
}

int MidiChannels::glideSource(int ch, bool legato) {
    const int named = glideFrom_[ch];
    if (named >= 0) {
        glideFrom_[ch] = -1;
        return named;
    }
    if (cc_[ch][kPortamento] < 64 || lastKey_[ch] < 0) return -1;
    const bool glides = portamentoMode_ == KIV_MIDI_PORTAMENTO_EACH_NOTE ||
                        (portamentoMode_ == KIV_MIDI_PORTAMENTO_LEGATO_ONLY ? legato : !legato);
    return glides ? lastKey_[ch] : -1;
}

double MidiChannels::glideSeconds(int ch) const {
    const int ms = std::min((cc_[ch][kPortamentoTime] & 0x7F) * 128 + (cc_[ch][kPortamentoTimeLsb] & 0x7F), 16383);
    return static_cast<double>(ms) / 1000.0;
}

void MidiChannels::glideNote(int ch, uint32_t order, int key, int from) {
    if (from < 0 || from == key) return;
    const double seconds = glideSeconds(ch);
    const kiv_voice *voices = font_->voices;
    for (int32_t i = 0; i < font_->voiceNum; ++i) {
        const kiv_voice &v = voices[i];
        if (v.presetIndex == -1 || v.channel != ch || v.startOrder != order) continue;
        // From the other key's pitch on the voice's own scale.
        const double cents = static_cast<double>(from - key) * static_cast<double>(v.region->scaleTuning);
        kiv_voice_glide(font_, i, cents, seconds);
    }
}

bool MidiChannels::moveNote(int ch, int from, int to, int glideFrom, int velocity) {
    const kiv_voice *voices = font_->voices;
    const int32_t n = font_->voiceNum;
    auto moving = [&](const kiv_voice &v) {
        return v.presetIndex != -1 && v.channel == ch && v.key == from && v.ampEnv.segment <= KIV_SEGMENT_SUSTAIN;
    };
    // A voice whose region does not take the new key would sound the wrong
    // sample there: the new note starts afresh instead.
    bool any = false;
    for (int32_t i = 0; i < n; ++i) {
        if (!moving(voices[i])) continue;
        if (to < voices[i].region->loKey || to > voices[i].region->hiKey) return false;
        any = true;
    }
    if (!any) return false;
    const double seconds = glideSeconds(ch);
    for (int32_t i = 0; i < n; ++i) {
        if (!moving(voices[i])) continue;
        // A glide from the note's own key starts where the voice's pitch is
        // now, partway through an earlier glide too, and takes the whole
        // portamento time from there.
        const double before = voices[i].pitchCents + kiv_voice_get_glide(font_, i);
        kiv_voice_set_key(font_, i, to);
        double cents = 0.0;
        if (glideFrom == from)
            cents = before - voices[i].pitchCents;
        else if (glideFrom >= 0)
            cents = static_cast<double>(glideFrom - to) * static_cast<double>(voices[i].region->scaleTuning);
        // Without portamento the pitch goes straight to the new key's.
        kiv_voice_glide(font_, i, cents, seconds);
        if (legatoMode_ == KIV_MIDI_LEGATO_MULTI_RETRIGGER) kiv_voice_retrigger(font_, i, velocity);
    }
    // The note is the new key's from now on, for the pedals and note-offs.
    Channel &c = ch_[ch];
    decrement(c.active[from]);
    increment(c.active[to]);
    if (c.latched[from] > 0) {
        decrement(c.latched[from]);
        increment(c.latched[to]);
    }
    c.started[to] = c.started[from];
    c.down[from] = 0;
    increment(c.down[to]);
    c.monoKey = static_cast<uint8_t>(to);
    c.monoHeld = true;
    lastKey_[ch] = static_cast<int8_t>(to);
    return true;
}

void MidiChannels::endNotes(int ch) {
    Channel &c = ch_[ch];
    kiv_channel_note_off_all(font_, ch);
    // Every note is released: nothing is held back for it any more. The keys
    // still down stay in the note list.
    for (uint32_t *counts : {c.active, c.sustained, c.latched, c.sostenuto, c.pending, c.deferred})
        std::memset(counts, 0, sizeof c.active);
    std::memset(c.due, 0, sizeof c.due);
    c.hasPending = false;
    c.monoHeld = false;
}

void MidiChannels::noteOn(int ch, int key, int velocity) {
    if (!sf2()) {
        startNote(ch, key, velocity);
        return;
    }
    Channel &c = ch_[ch];
    const bool legato = c.heldNum > 0;
    const int from = glideSource(ch, legato);
    holdKey(c, key, velocity);
    if (monoOn(ch)) {
        flushChannel(ch);
        if (legato && c.monoHeld && c.monoKey != key && legatoMode_ != KIV_MIDI_LEGATO_RETRIGGER &&
            moveNote(ch, c.monoKey, key, from, velocity))
            return;
        endNotes(ch);
    }
    const uint32_t order = font_->voicePlayIndex;
    startNote(ch, key, velocity);
    if (font_->voicePlayIndex != order) glideNote(ch, order, key, from);
    lastKey_[ch] = static_cast<int8_t>(key);
    c.monoKey = static_cast<uint8_t>(key);
    c.monoHeld = true;
}

void MidiChannels::startNote(int ch, int key, int velocity) {
    Channel &c = ch_[ch];
    // In the sf2 model a key struck again while its note sounds ends that
    // note first, unless a pedal holds it, as the synthesizers fonts are
    // voiced on do: repeated notes do not pile up.
    if (sf2() && !c.sustainDown && !(c.sostenutoDown && c.latched[key] > 0)) {
        const uint32_t older = unmarked(c, key);
        if (older > 0) {
            c.pending[key] += older;
            c.down[key] = 0;
            c.hasPending = true;
            anyPending_ = true;
        }
    }
    flushChannel(ch); // a note-off of this frame that came first must not release this note
    // The sf2 model's font applies the standard's curve through its default
    // modulator; the basic model's takes velocity as a linear gain, and the
    // curve's difference comes as the note's extra gain.
    float extraDB = gainDB_;
    if (curve_ == KIV_MIDI_VELOCITY_SF2 && !sf2()) extraDB = gainDB_ + kCurveExtraDB[velocity];
    makeRoom(ch, key, velocity);
    // v / 127 gives back exactly v as the font's velocity number for every v
    // of 1..127, so the velocity layers see the MIDI velocity.
    kiv_channel_note_on_gain(font_, ch, key, static_cast<float>(velocity) / 127.0f, extraDB);
    trimToPolyphony();
    increment(c.down[key]);
    increment(c.active[key]);
    c.started[key] = now_;
}

void MidiChannels::noteOff(int ch, int key) {
    Channel &c = ch_[ch];
    // The basic model releases the key's oldest note; the sf2 model every
    // note of the key that nothing has held back or released yet.
    uint32_t notes = 1;
    if (sf2()) {
        letGo(c, key);
        if (c.monoHeld && c.monoKey == key && monoOn(ch)) {
            c.monoHeld = false;
            // Letting go of the sounding key goes back to the newest key
            // still down, as a legato note to it.
            if (c.heldNum > 0) {
                const int back = c.held[c.heldNum - 1];
                const int from = glideSource(ch, true);
                flushChannel(ch);
                if (legatoMode_ != KIV_MIDI_LEGATO_RETRIGGER && moveNote(ch, key, back, from, c.heldVelocity[back]))
                    return;
                endNotes(ch);
                const uint32_t order = font_->voicePlayIndex;
                startNote(ch, back, c.heldVelocity[back]);
                if (font_->voicePlayIndex != order) glideNote(ch, order, back, from);
                lastKey_[ch] = static_cast<int8_t>(back);
                c.monoKey = static_cast<uint8_t>(back);
                c.monoHeld = true;
                return;
            }
        }
        notes = unmarked(c, key);
        if (notes == 0) return;
        c.down[key] = 0;
        // A note lasts at least the shortest note, as the players fonts are
        // voiced on have it (a drum hit whose note-off follows at once still
        // sounds its attack): a sooner note-off waits.
        const uint64_t due = c.started[key] + shortestNote_;
        if (shortestNote_ > 0 && now_ < due) {
            addCounts(c.deferred[key], notes);
            c.due[key] = std::max(c.due[key], due);
            nextDue_ = std::min(nextDue_, c.due[key]);
            return;
        }
    } else {
        decrement(c.down[key]);
    }
    if (c.sostenutoDown && c.latched[key] > 0) {
        const uint32_t latched = std::min(notes, c.latched[key]);
        c.latched[key] -= latched;
        addCounts(c.sostenuto[key], latched);
        notes -= latched;
        if (notes == 0) return;
    }
    if (c.sustainDown) {
        addCounts(c.sustained[key], notes);
        return;
    }
    addCounts(c.pending[key], notes);
    c.hasPending = true;
    anyPending_ = true;
}

void MidiChannels::releaseDue() {
    if (now_ < nextDue_) return;
    nextDue_ = UINT64_MAX;
    for (int ch = 0; ch < kChannels; ++ch) {
        Channel &c = ch_[ch];
        for (int key = 0; key < kKeys; ++key) {
            if (c.deferred[key] == 0) continue;
            if (c.due[key] > now_) {
                nextDue_ = std::min(nextDue_, c.due[key]);
                continue;
            }
            // Due now, as a note-off arriving now: the sustain pedal may hold it.
            if (c.sustainDown) {
                addCounts(c.sustained[key], c.deferred[key]);
            } else {
                addCounts(c.pending[key], c.deferred[key]);
                c.hasPending = true;
                anyPending_ = true;
            }
            c.deferred[key] = 0;
            c.due[key] = 0;
        }
    }
}

void MidiChannels::flush() {
    if (!anyPending_) return;
    for (int ch = 0; ch < kChannels; ++ch) flushChannel(ch);
    anyPending_ = false;
}

// Each pending note-off of a key releases that key's oldest held note. When
// they cover every note the channel still has, one pass over the voices
// releases them all. A few are released one by one, as the font does it; many
// at once (a pedal lifted over thousands of notes while a key stays down) in a
// few passes over the voices.
void MidiChannels::flushChannel(int ch) {
    Channel &c = ch_[ch];
    if (!c.hasPending) return;
    c.hasPending = false;
    bool coversAll = true;
    uint64_t calls = 0;
    for (int key = 0; key < kKeys; ++key) {
        c.pending[key] = std::min(c.pending[key], c.active[key]);
        coversAll = coversAll && c.active[key] == c.pending[key];
        calls += c.pending[key];
    }
    if (coversAll) {
        kiv_channel_note_off_all(font_, ch);
    } else if (calls <= kOneByOneReleases || !releaseOldest(ch, c.pending)) {
        for (int key = 0; key < kKeys; ++key)
            for (uint32_t i = 0; i < c.pending[key]; ++i) kiv_channel_note_off(font_, ch, key);
    }
    for (int key = 0; key < kKeys; ++key) c.active[key] -= c.pending[key];
    std::memset(c.pending, 0, sizeof c.pending);
}

bool MidiChannels::releaseOldest(int ch, const uint32_t *count) {
    const kiv_voice *voices = font_->voices;
    const int32_t n = font_->voiceNum;
    // The pool has grown since the player was made (with a fixed pool this never allocates).
    if (orders_.capacity() < static_cast<size_t>(n)) {
        try {
            orders_.reserve(static_cast<size_t>(n));
        } catch (...) {
            return false;
        }
    }
    // A note's age: how many note-ons came after it, which is what the font
    // compares to find the oldest, also across the wrap of its counter.
    auto age = [this](const kiv_voice &v) { return font_->voicePlayIndex - v.startOrder; };
    auto heldOn = [&](const kiv_voice &v, int key) {
        return v.presetIndex != -1 && v.channel == ch && v.key == key && v.ampEnv.segment <= KIV_SEGMENT_SUSTAIN;
    };
    // The youngest age to release on each key: the count-th largest of its
    // held notes' ages (a note's voices share one).
    uint32_t youngest[kKeys];
    bool any[kKeys] = {};
    for (int key = 0; key < kKeys; ++key) {
        if (count[key] == 0) continue;
        orders_.clear();
        for (int32_t i = 0; i < n; ++i)
            if (heldOn(voices[i], key)) orders_.push_back(age(voices[i]));
        if (orders_.empty()) continue;
        std::sort(orders_.begin(), orders_.end(), [](uint32_t a, uint32_t b) { return a > b; });
        orders_.erase(std::unique(orders_.begin(), orders_.end()), orders_.end());
        youngest[key] = orders_[std::min<size_t>(count[key], orders_.size()) - 1];
        any[key] = true;
    }
    // Every voice of those notes is released in pool order, as one note-off of
    // the font releases a note's voices.
    for (int32_t i = 0; i < n; ++i) {
        const kiv_voice &v = voices[i];
        if (v.presetIndex == -1 || v.channel != ch || v.key < 0 || v.key >= kKeys || !any[v.key]) continue;
        if (heldOn(v, v.key) && age(v) >= youngest[v.key]) kiv_voice_release(font_, i, 0);
    }
    return true;
}

void MidiChannels::liftSustain(int ch) {
    Channel &c = ch_[ch];
    if (!c.sustainDown) return;
    c.sustainDown = false;
    for (int key = 0; key < kKeys; ++key) {
        if (c.sustained[key] == 0) continue;
        c.pending[key] += c.sustained[key];
        c.sustained[key] = 0;
        c.hasPending = true;
        anyPending_ = true;
    }
}

void MidiChannels::liftSostenuto(int ch) {
    Channel &c = ch_[ch];
    if (!c.sostenutoDown) return;
    c.sostenutoDown = false;
    for (int key = 0; key < kKeys; ++key) {
        c.latched[key] = 0;
        if (c.sostenuto[key] == 0) continue;
        // Still under the sustain pedal, the note goes on until that is lifted.
        if (c.sustainDown) {
            c.sustained[key] += c.sostenuto[key];
        } else {
            c.pending[key] += c.sostenuto[key];
            c.hasPending = true;
            anyPending_ = true;
        }
        c.sostenuto[key] = 0;
    }
}

void MidiChannels::forgetNotes(int ch) {
    Channel &c = ch_[ch];
    const bool sustain = c.sustainDown;
    const bool sostenuto = c.sostenutoDown;
    std::memset(&c, 0, sizeof c);
    // The pedals stay where they are; only what they held back is gone.
    c.sustainDown = sustain;
    c.sostenutoDown = sostenuto;
}

void MidiChannels::control(int ch, int number, int value) {
    Channel &c = ch_[ch];
    flushChannel(ch);
    cc_[ch][number] = static_cast<uint8_t>(value);
    // The sf2 model's font reads every controller (its modulators may take
    // any of them as a source, the pedals too); the pedals' hold on notes is
    // the player's either way.
    switch (number) {
    case kSustain:
        if (value >= 64) {
            c.sustainDown = true;
        } else {
            liftSustain(ch);
        }
        if (sf2()) kiv_channel_midi_control(font_, ch, number, value);
        return;
    case kSostenuto:
        if (value >= 64) {
            if (!c.sostenutoDown) {
                c.sostenutoDown = true;
                std::memcpy(c.latched, c.down, sizeof c.latched);
            }
        } else {
            liftSostenuto(ch);
        }
        if (sf2()) kiv_channel_midi_control(font_, ch, number, value);
        return;
    case kResetControllers:
        liftSustain(ch);
        liftSostenuto(ch);
        flushChannel(ch);
        kiv_channel_midi_control(font_, ch, kResetControllers, 0);
        resetControllers(ch);
        glideFrom_[ch] = -1;
        return;
    case kAllSoundOff:
        kiv_channel_midi_control(font_, ch, kAllSoundOff, 0);
        forgetNotes(ch);
        return;
    default: break;
    }
    if (number >= kAllNotesOff && number <= kPolyOn) {
        // The mode messages (omni, mono, poly) end the channel's notes as all notes off does.
        kiv_channel_midi_control(font_, ch, kAllNotesOff, 0);
        if (sf2() && number != kAllNotesOff) kiv_channel_midi_control(font_, ch, number, value);
        forgetNotes(ch);
        // The sf2 model plays mono mode on the channel itself, whatever
        // number of channels the message asks for.
        if (sf2() && (number == kMonoOn || number == kPolyOn)) mono_[ch] = number == kMonoOn;
        return;
    }
    if (number == kPortamentoControl && sf2()) glideFrom_[ch] = static_cast<int8_t>(value);
    kiv_channel_midi_control(font_, ch, number, value);
}

void MidiChannels::resetControllers(int ch) {
    // The effect sends are kept, as a controller reset leaves them.
    static const int kReset[] = {kBankMsb, kModulation, kVolume,   kPan,       kExpression, kBankLsb,   kVolume + 32,
                                 kPan + 32, kExpression + 32, kSustain, kPortamento, kSostenuto, kSoftPedal};
    if (sf2()) {
        // The sf2 model's font decides what a controller reset resets; the
        // table follows it, so it tells what sounds.
        for (int number : kReset) {
            const int value = kiv_channel_get_controller(font_, ch, number);
            cc_[ch][number] = static_cast<uint8_t>(value >= 0 && value <= 127 ? value : 0);
        }
        const int legato = kiv_channel_get_controller(font_, ch, kLegato);
        cc_[ch][kLegato] = static_cast<uint8_t>(legato >= 0 && legato <= 127 ? legato : 0);
        // The pedals are up, whatever the font keeps: they are the player's.
        for (int number : {kSustain, kSostenuto}) {
            if (cc_[ch][number] != 0) kiv_channel_midi_control(font_, ch, number, 0);
            cc_[ch][number] = 0;
        }
        return;
    }
    for (int number : kReset) cc_[ch][number] = defaultController(number);
}

void MidiChannels::programChange(int ch, int program) {
    flushChannel(ch);
    program_[ch] = static_cast<uint8_t>(program);
    const bool found = kiv_channel_set_presetnumber(font_, ch, program, drum_[ch]) != 0;
    if (!programHook_) return;
    const int index = kiv_channel_get_preset_index(font_, ch);
    const int bank = drum_[ch] ? 128 : kiv_channel_get_preset_bank(font_, ch);
    bool exact = found && index >= 0 && index < font_->presetNum;
    if (exact) {
        const kiv_preset &p = font_->presets[index];
        exact = p.preset == program && (drum_[ch] ? p.bank >= 128 : p.bank == bank);
    }
    if (!exact) programHook_(programUser_, ch, bank, program, index);
}

void MidiChannels::releaseAll() {
    for (int ch = 0; ch < kChannels; ++ch) {
        Channel &c = ch_[ch];
        c.sustainDown = false;
        c.sostenutoDown = false;
        kiv_channel_note_off_all(font_, ch);
        forgetNotes(ch);
    }
    anyPending_ = false;
}

void MidiChannels::resetAll() {
    const bool model = sf2();
    for (int ch = 0; ch < kChannels; ++ch) {
        kiv_channel_midi_control(font_, ch, kAllSoundOff, 0);
        ch_[ch] = Channel{};
        mono_[ch] = false;
        lastKey_[ch] = -1;
        glideFrom_[ch] = -1;
        std::memcpy(cc_[ch], kDefaultControllers.value, sizeof cc_[ch]);
        program_[ch] = 0;
        kiv_channel_midi_control(font_, ch, kResetControllers, 0);
        if (model) {
            // The sf2 model's reset values are the font's (volume 100, the
            // reverb send 0). The non-registered parameter is deselected as
            // well, and every other controller the font still holds
            // otherwise (a controller reset keeps some, a channel made before
            // the model was chosen has the basic model's) gets its reset
            // value: the modulators read them all. So do the pressures.
            for (int number = 0; number < 128; ++number) {
                const int value = kiv_channel_get_controller(font_, kNoChannel, number);
                cc_[ch][number] = static_cast<uint8_t>(value >= 0 && value <= 127 ? value : 0);
            }
            kiv_channel_midi_control(font_, ch, kNrpnMsb, 127);
            kiv_channel_midi_control(font_, ch, kNrpnLsb, 127);
            for (int number = 0; number < kAllSoundOff; ++number) {
                if (resetBySelection(number) || kiv_channel_get_controller(font_, ch, number) == cc_[ch][number])
                    continue;
                kiv_channel_midi_control(font_, ch, number, cc_[ch][number]);
            }
            kiv_channel_set_pressure(font_, ch, 0);
            for (int key = 0; key < kKeys; ++key) kiv_channel_set_key_pressure(font_, ch, key, 0);
            // What the sf2 model's controller reset keeps, and a host's gain
            // and pan on the channel, which the basic model's reset clears.
            kiv_channel_set_volume(font_, ch, 1.0f);
            kiv_channel_set_pan(font_, ch, 0.5f);
            kiv_channel_set_pitchrange(font_, ch, 2.0f);
        }
        kiv_channel_midi_control(font_, ch, kRpnMsb, 127);
        kiv_channel_midi_control(font_, ch, kRpnLsb, 127);
        kiv_channel_set_pitchwheel(font_, ch, 8192);
        kiv_channel_set_tuning(font_, ch, 0.0f);
        kiv_channel_set_presetnumber(font_, ch, 0, drum_[ch]);
    }
    anyPending_ = false;
}

} // namespace kivmidi
