// The reverb and chorus of kiv_effects: the reverb's decay from a click, the
// chorus's taps, the per-channel sends of controllers 91 and 93 (basic model)
// and the per-voice sends (sf2 model), the render calls against the library's
// own mix and against the groups rendered by themselves, and the unit's
// tables when memory runs out.
#include "kiv/kiv_effects.h"
#include "support/alloc_counter.h"
#include "kiv/kiv_ext.h"

#include "chorus.h"
#include "reverb.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

using kivtest::newCalls;
using kivtest::NewFailsFrom;

constexpr int kRate = 44100;

struct EffectsFree {
    void operator()(kiv_effects *fx) const { kiv_effects_free(fx); }
};
using EffectsPtr = std::unique_ptr<kiv_effects, EffectsFree>;

kiv_reverb_settings reverbSettings(float room, float damping) {
    kiv_reverb_settings s{};
    s.roomSize = room;
    s.damping = damping;
    s.width = 1.0f;
    s.level = 1.0f;
    s.preDelay = 0.0f;
    return s;
}

// The reverb's answer to a click of 1.0, n frames of each side.
struct Response {
    std::vector<float> left;
    std::vector<float> right;
};

Response clickResponse(kivfx::Reverb &reverb, size_t frames) {
    Response r;
    r.left.assign(frames, 0.0f);
    r.right.assign(frames, 0.0f);
    std::vector<float> input(frames, 0.0f);
    input[0] = 1.0f;
    constexpr int32_t kBlock = 512;
    for (size_t at = 0; at < frames; at += kBlock) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(kBlock, frames - at));
        reverb.process(input.data() + at, r.left.data() + at, r.right.data() + at, n);
    }
    return r;
}

// RT60 by Schroeder's backward integration of the energy: twice the time
// the decay curve takes from -5 dB to -35 dB.
double measuredRt60(const Response &r) {
    const size_t n = r.left.size();
    std::vector<double> tail(n + 1, 0.0);
    for (size_t i = n; i-- > 0;)
        tail[i] = tail[i + 1] + double(r.left[i]) * r.left[i] + double(r.right[i]) * r.right[i];
    auto timeAt = [&](double db) {
        const double level = tail[0] * std::pow(10.0, db / 10.0);
        size_t i = 0;
        while (i < n && tail[i] > level) ++i;
        return static_cast<double>(i) / kRate;
    };
    return 2.0 * (timeAt(-35.0) - timeAt(-5.0));
}

TEST(Reverb, ClickDecaysInTheTimeTheRoomSizePromises) {
    for (float room : {0.1f, 0.4f, 0.7f}) {
        SCOPED_TRACE(room);
        kivfx::Reverb reverb;
        ASSERT_TRUE(reverb.init(kRate));
        reverb.configure(reverbSettings(room, 0.0f));
        reverb.setNeverIdle(true);
        const double promised = 0.25 * std::pow(40.0, static_cast<double>(room));
        EXPECT_NEAR(reverb.reverbTime(), promised, 1e-12 * promised);
        const Response r = clickResponse(reverb, static_cast<size_t>(2.5 * promised * kRate));
        EXPECT_NEAR(measuredRt60(r), promised, 0.05 * promised);
    }
}

TEST(Reverb, DampingShortensTheDecayAndPreDelayHoldsItBack) {
    kivfx::Reverb plain;
    kivfx::Reverb damped;
    ASSERT_TRUE(plain.init(kRate));
    ASSERT_TRUE(damped.init(kRate));
    plain.configure(reverbSettings(0.5f, 0.0f));
    kiv_reverb_settings s = reverbSettings(0.5f, 1.0f);
    s.preDelay = 0.02f;
    damped.configure(s);
    plain.setNeverIdle(true);
    damped.setNeverIdle(true);
    const size_t frames = static_cast<size_t>(2.5 * plain.reverbTime() * kRate);
    const Response a = clickResponse(plain, frames);
    const Response b = clickResponse(damped, frames);
    // Damping leaves the low frequencies' decay and cuts the highs': the
    // first difference of the response weighs the highs.
    auto highs = [](const Response &r) {
        Response d{std::vector<float>(r.left.size(), 0.0f), std::vector<float>(r.right.size(), 0.0f)};
        for (size_t i = 1; i < r.left.size(); ++i) {
            d.left[i] = r.left[i] - r.left[i - 1];
            d.right[i] = r.right[i] - r.right[i - 1];
        }
        return d;
    };
    EXPECT_NEAR(measuredRt60(a), plain.reverbTime(), 0.05 * plain.reverbTime());
    EXPECT_NEAR(measuredRt60(b), damped.reverbTime(), 0.25 * damped.reverbTime());
    EXPECT_LT(measuredRt60(highs(b)), 0.5 * measuredRt60(highs(a)));
    // Nothing comes out before the pre-delay and the shortest comb (1116
    // samples at this rate) have passed.
    const size_t silentFrames = 882 + 1116;
    for (size_t i = 0; i < silentFrames; ++i) ASSERT_EQ(b.left[i], 0.0f) << i;
    bool sounded = false;
    for (size_t i = silentFrames; i < silentFrames + 10; ++i) sounded = sounded || b.left[i] != 0.0f;
    EXPECT_TRUE(sounded);
}

TEST(Reverb, ClearsItselfOnceTheTailIsGoneAndStartsAgainOnSound) {
    kivfx::Reverb reverb;
    ASSERT_TRUE(reverb.init(kRate));
    reverb.configure(reverbSettings(0.4f, 0.5f));
    const double rt60 = reverb.reverbTime();
    std::vector<float> input(256, 0.0f);
    std::vector<float> left(256, 0.0f), right(256, 0.0f);
    EXPECT_TRUE(reverb.idle());
    input[0] = 1.0f;
    reverb.process(input.data(), left.data(), right.data(), 256);
    input[0] = 0.0f;
    EXPECT_FALSE(reverb.idle());
    size_t frames = 256;
    while (!reverb.idle() && frames < 10u * kRate) {
        reverb.process(input.data(), left.data(), right.data(), 256);
        frames += 256;
    }
    // The tail starts about 30 dB under the click and must fall to 2^-24
    // (-144 dB): near two reverb times.
    const double seconds = static_cast<double>(frames) / kRate;
    EXPECT_GT(seconds, 1.2 * rt60);
    EXPECT_LT(seconds, 3.0 * rt60 + 0.1);
    // Idle, silence costs nothing and adds nothing; a new click starts it again.
    std::fill(left.begin(), left.end(), 0.0f);
    reverb.process(input.data(), left.data(), right.data(), 256);
    for (float x : left) ASSERT_EQ(x, 0.0f);
    input[10] = 1.0f;
    const Response fresh = [&] {
        kivfx::Reverb other;
        EXPECT_TRUE(other.init(kRate));
        other.configure(reverbSettings(0.4f, 0.5f));
        std::vector<float> in(4096, 0.0f);
        in[10] = 1.0f;
        Response r{std::vector<float>(4096, 0.0f), std::vector<float>(4096, 0.0f)};
        other.process(in.data(), r.left.data(), r.right.data(), 4096);
        return r;
    }();
    std::vector<float> in(4096, 0.0f);
    in[10] = 1.0f;
    std::vector<float> l2(4096, 0.0f), r2(4096, 0.0f);
    reverb.process(in.data(), l2.data(), r2.data(), 4096);
    EXPECT_FALSE(reverb.idle());
    // The cleared reverb answers exactly as a new one (the comb positions
    // differ, so only the first echo's place and size are compared).
    size_t first = 0;
    while (first < 4096 && l2[first] == 0.0f) ++first;
    size_t firstFresh = 0;
    while (firstFresh < 4096 && fresh.left[firstFresh] == 0.0f) ++firstFresh;
    EXPECT_EQ(first, firstFresh);
    ASSERT_LT(first, 4096u);
    EXPECT_EQ(l2[first], fresh.left[firstFresh]);
}

TEST(Chorus, EachTapSitsAtItsDelayOnItsSide) {
    // With the sweep stopped, tap v of N reads 7 ms + depth x (0.5 + 0.5 sin(2 pi v / N)) back.
    kivfx::Chorus chorus;
    ASSERT_TRUE(chorus.init(kRate));
    kiv_chorus_settings s{};
    s.voices = 4;
    s.rate = 0.0f;
    s.depth = 10.0f;
    s.level = 1.0f;
    chorus.configure(s);
    std::vector<float> input(2048, 0.0f), left(2048, 0.0f), right(2048, 0.0f);
    input[0] = 1.0f;
    chorus.process(input.data(), left.data(), right.data(), 2048);
    // Delays in samples: 308.7 + 441 x (0.5, 1, 0.5, 0) = 529.2, 749.7, 529.2, 308.7.
    // Taps 0 and 2 share 529.2; tap 0 is all left, tap 1 two thirds left, tap 2
    // one third left, tap 3 all right; each tap's gain is 2 / 4 of its side.
    struct Echo {
        size_t at;
        float part; // fraction of the tap's sample that lands one frame later
        float leftGain;
        float rightGain;
    };
    const float third = 1.0f / 3.0f;
    const Echo echoes[] = {
        {529, 0.2f, 0.5f + 0.5f * third, 0.5f * 2 * third},
        {749, 0.7f, 0.5f * 2 * third, 0.5f * third},
        {308, 0.7f, 0.0f, 0.5f},
    };
    std::vector<float> expectLeft(2048, 0.0f), expectRight(2048, 0.0f);
    for (const Echo &e : echoes) {
        expectLeft[e.at] += (1.0f - e.part) * e.leftGain;
        expectLeft[e.at + 1] += e.part * e.leftGain;
        expectRight[e.at] += (1.0f - e.part) * e.rightGain;
        expectRight[e.at + 1] += e.part * e.rightGain;
    }
    for (size_t i = 0; i < 2048; ++i) {
        ASSERT_NEAR(left[i], expectLeft[i], 2e-4f) << i;
        ASSERT_NEAR(right[i], expectRight[i], 2e-4f) << i;
    }
}

TEST(Chorus, SilenceIsSkippedWithoutChangingTheOutput) {
    // The same input in one call and in odd pieces: the sweep runs on through
    // the skipped silence, so the bits agree.
    kiv_chorus_settings s{};
    kiv_chorus_preset("default", &s);
    std::vector<float> input(30000, 0.0f);
    for (size_t i = 0; i < 500; ++i) input[i] = std::sin(0.05f * static_cast<float>(i));
    for (size_t i = 20000; i < 20500; ++i) input[i] = std::sin(0.07f * static_cast<float>(i));
    auto run = [&](int32_t piece) {
        kivfx::Chorus chorus;
        EXPECT_TRUE(chorus.init(kRate));
        chorus.configure(s);
        std::vector<float> l(input.size(), 0.0f), r(input.size(), 0.0f);
        for (size_t at = 0; at < input.size(); at += static_cast<size_t>(piece)) {
            const int32_t n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(piece), input.size() - at));
            chorus.process(input.data() + at, l.data() + at, r.data() + at, n);
        }
        EXPECT_TRUE(chorus.idle());
        return l;
    };
    const std::vector<float> whole = run(30000);
    EXPECT_EQ(run(77), whole);
    float peak = 0.0f;
    for (size_t i = 20000; i < 22000; ++i) peak = std::max(peak, std::fabs(whole[i]));
    EXPECT_GT(peak, 0.1f);
}

// ---- Through a font --------------------------------------------------------

// A looped sawtooth-like wave, so both effects have something to chew on.
std::vector<uint8_t> fontBytes() {
    std::vector<int16_t> wave(2000);
    for (size_t n = 0; n < wave.size(); ++n) wave[n] = static_cast<int16_t>(static_cast<int>(n % 100) * 300 - 15000);
    return sf2::write(sf2::simpleFont(wave, true));
}

struct Scene {
    float reverbA, chorusA, reverbB, chorusB;
};

// Channel 0 plays key 60 and channel 1 key 67 through the effects (or without
// them when fx is null), held for 8192 frames, then released; 24576 frames in
// calls of 1024.
std::vector<float> play(kiv_effects *fx, const Scene &scene, kiv_output_mode mode = KIV_STEREO_INTERLEAVED) {
    static const std::vector<uint8_t> bytes = fontBytes();
    kivtest::FontPtr font = kivtest::load(bytes);
    kiv *f = font.get();
    kiv_set_output(f, mode, kRate, 0.0f);
    kiv_channel_set_presetnumber(f, 1, 0, 0);
    if (fx) {
        kiv_effects_set_sends(fx, 0, scene.reverbA, scene.chorusA);
        kiv_effects_set_sends(fx, 1, scene.reverbB, scene.chorusB);
    }
    const size_t width = mode == KIV_MONO ? 1 : 2;
    std::vector<float> out(24576 * width);
    kiv_channel_note_on(f, 0, 60, 0.8f);
    kiv_channel_note_on(f, 1, 67, 0.8f);
    for (size_t call = 0; call < 24; ++call) {
        if (call == 8) kiv_channel_note_off_all(f, 0), kiv_channel_note_off_all(f, 1);
        float *at = out.data() + call * 1024 * width;
        if (fx) {
            kiv_effects_render_float(fx, f, at, 1024, 0);
        } else {
            kiv_render_float(f, at, 1024, 0);
        }
    }
    return out;
}

EffectsPtr makeEffects(bool reverb, bool chorus) {
    EffectsPtr fx(kiv_effects_create(kRate));
    kiv_reverb_settings r;
    kiv_chorus_settings c;
    kiv_reverb_preset("hall", &r);
    kiv_chorus_preset("default", &c);
    r.level = 1.0f;
    c.level = 1.0f;
    if (reverb) kiv_effects_set_reverb(fx.get(), &r);
    if (chorus) kiv_effects_set_chorus(fx.get(), &c);
    return fx;
}

std::vector<float> minus(const std::vector<float> &a, const std::vector<float> &b) {
    std::vector<float> d(a.size());
    for (size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
    return d;
}

float peakOf(const std::vector<float> &x) {
    float p = 0.0f;
    for (float v : x) p = std::max(p, std::fabs(v));
    return p;
}

TEST(EffectsSends, ResetValuesAndControllers) {
    EffectsPtr fx(kiv_effects_create(kRate));
    ASSERT_TRUE(fx);
    EXPECT_EQ(kiv_effects_get_reverb_send(fx.get(), 0), 40.0f / 127.0f);
    EXPECT_EQ(kiv_effects_get_chorus_send(fx.get(), 15), 0.0f);
    EXPECT_EQ(kiv_effects_midi_control(fx.get(), 3, 91, 127), 1);
    EXPECT_EQ(kiv_effects_midi_control(fx.get(), 3, 93, 200), 1); // clamped to 127
    EXPECT_EQ(kiv_effects_midi_control(fx.get(), 3, 121, 0), 0);  // reset controllers keeps the sends
    EXPECT_EQ(kiv_effects_midi_control(fx.get(), 3, 7, 0), 0);
    EXPECT_EQ(kiv_effects_midi_control(fx.get(), -1, 91, 0), 1);
    EXPECT_EQ(kiv_effects_midi_control(fx.get(), KIV_EFFECTS_CHANNELS, 91, 0), 1);
    EXPECT_EQ(kiv_effects_get_reverb_send(fx.get(), 3), 1.0f);
    EXPECT_EQ(kiv_effects_get_chorus_send(fx.get(), 3), 1.0f);
    EXPECT_EQ(kiv_effects_get_reverb_send(fx.get(), 2), 40.0f / 127.0f);
    EXPECT_EQ(kiv_effects_get_reverb_send(fx.get(), -5), 40.0f / 127.0f);
    kiv_effects_midi_control(fx.get(), 4, 91, 64);
    EXPECT_EQ(kiv_effects_get_reverb_send(fx.get(), 4), 64.0f / 127.0f);
    kiv_effects_set_sends(fx.get(), 5, 2.0f, NAN);
    EXPECT_EQ(kiv_effects_get_reverb_send(fx.get(), 5), 1.0f);
    EXPECT_EQ(kiv_effects_get_chorus_send(fx.get(), 5), 0.0f);
    kiv_effects_reset_sends(fx.get());
    EXPECT_EQ(kiv_effects_get_reverb_send(fx.get(), 3), 40.0f / 127.0f);
    EXPECT_EQ(kiv_effects_get_chorus_send(fx.get(), 3), 0.0f);
}

TEST(EffectsSends, EachControllerChangesTheWetLevelOfItsChannelOnly) {
    const std::vector<float> dry = play(nullptr, Scene{});
    struct Case {
        const char *name;
        bool reverb;
        bool chorus;
        Scene a, b, both;
    };
    const Case cases[] = {
        {"reverb (CC 91)", true, false, {0.8f, 0, 0, 0}, {0, 0, 0.3f, 0}, {0.8f, 0, 0.3f, 0}},
        {"chorus (CC 93)", false, true, {0, 0.6f, 0, 0}, {0, 0, 0, 0.9f}, {0, 0.6f, 0, 0.9f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto wet = [&](const Scene &s) {
            EffectsPtr fx = makeEffects(c.reverb, c.chorus);
            return minus(play(fx.get(), s), dry);
        };
        const std::vector<float> wetA = wet(c.a);
        const std::vector<float> wetB = wet(c.b);
        const std::vector<float> wetBoth = wet(c.both);
        // With every send at zero the effects add nothing at all.
        EXPECT_EQ(peakOf(wet(Scene{})), 0.0f);
        // Each channel's part is there, differs from the other's, and the
        // two add up: one channel's controller leaves the other's part alone.
        EXPECT_GT(peakOf(wetA), 0.01f);
        EXPECT_GT(peakOf(wetB), 0.01f);
        EXPECT_GT(peakOf(minus(wetA, wetB)), 0.01f);
        std::vector<float> sum(wetA.size());
        for (size_t i = 0; i < sum.size(); ++i) sum[i] = wetA[i] + wetB[i];
        EXPECT_LT(peakOf(minus(wetBoth, sum)), 1e-5f);
        // The wet level follows the send: half the send, half the wet.
        Scene half = c.a;
        half.reverbA /= 2;
        half.chorusA /= 2;
        const std::vector<float> wetHalf = wet(half);
        std::vector<float> twice(wetHalf.size());
        for (size_t i = 0; i < twice.size(); ++i) twice[i] = 2.0f * wetHalf[i];
        EXPECT_LT(peakOf(minus(twice, wetA)), 1e-5f);
    }
}

TEST(EffectsRender, TheDrySoundIsTheLibrarysMix) {
    for (kiv_output_mode mode : {KIV_STEREO_INTERLEAVED, KIV_STEREO_SEPARATE, KIV_MONO}) {
        SCOPED_TRACE(mode);
        const std::vector<float> dry = play(nullptr, Scene{}, mode);
        // Effects off: the library's own calls.
        EffectsPtr off(kiv_effects_create(kRate));
        EXPECT_EQ(play(off.get(), Scene{0.5f, 0.5f, 0.5f, 0.5f}, mode), dry);
        // Effects on with every send at zero: one group, the library's mix.
        EffectsPtr on = makeEffects(true, true);
        EXPECT_EQ(play(on.get(), Scene{}, mode), dry);
        // Two groups whose wet levels are zero: each voice rendered once by the
        // library, summed group by group, so at most a rounding step apart.
        kiv_reverb_settings r;
        kiv_reverb_preset("room", &r);
        r.level = 0.0f;
        EffectsPtr silent(kiv_effects_create(kRate));
        kiv_effects_set_reverb(silent.get(), &r);
        const std::vector<float> grouped = play(silent.get(), Scene{0.2f, 0, 0.7f, 0}, mode);
        EXPECT_LT(peakOf(minus(grouped, dry)), 1e-6f);
        EXPECT_GT(peakOf(dry), 0.1f);
    }
}

TEST(EffectsRender, CallSizeAndSixteenBitOutput) {
    static const std::vector<uint8_t> bytes = fontBytes();
    // The same song rendered in calls of different multiples of 64 frames,
    // as float and as 16-bit values: the same bits.
    auto render = [&](int32_t call, bool asShort, int32_t mixing) {
        kivtest::FontPtr font = kivtest::load(bytes);
        kiv *f = font.get();
        kiv_set_output(f, KIV_STEREO_SEPARATE, kRate, 0.0f);
        kiv_channel_set_presetnumber(f, 1, 0, 0);
        EffectsPtr fx = makeEffects(true, true);
        kiv_effects_set_sends(fx.get(), 1, 1.0f, 1.0f);
        kiv_channel_note_on(f, 0, 60, 1.0f);
        kiv_channel_note_on(f, 1, 72, 1.0f);
        std::vector<float> floats;
        std::vector<int16_t> shorts;
        for (int32_t done = 0; done < 12288; done += call) {
            if (done == 4096) kiv_channel_note_off_all(f, 0);
            // Each call holds its left values, then its right values; kept
            // here frame by frame.
            if (asShort) {
                std::vector<int16_t> block(2 * static_cast<size_t>(call), 1000);
                kiv_effects_render_short(fx.get(), f, block.data(), call, mixing);
                for (int32_t k = 0; k < call; ++k) shorts.insert(shorts.end(), {block[k], block[call + k]});
            } else {
                std::vector<float> block(2 * static_cast<size_t>(call), 0.0f);
                kiv_effects_render_float(fx.get(), f, block.data(), call, 0);
                for (int32_t k = 0; k < call; ++k) floats.insert(floats.end(), {block[k], block[call + k]});
            }
        }
        return std::make_pair(floats, shorts);
    };
    const std::vector<float> whole = render(4096, false, 0).first;
    EXPECT_EQ(render(1024, false, 0).first, whole);
    EXPECT_GT(peakOf(whole), 0.1f);
    // 16-bit: the library's conversion of the float values, stored or mixed
    // with saturation into what the buffer held (1000 here).
    const std::vector<int16_t> stored = render(2048, true, 0).second;
    const std::vector<int16_t> mixed = render(2048, true, 1).second;
    ASSERT_EQ(stored.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        const float x = whole[i];
        int32_t want = x < -(1.0f + 383.0f / 8388608.0f) ? -32768
                       : x > 1.0f + 127.0f / 8388608.0f  ? 32767
                                                         : static_cast<int32_t>(x * 32767.5f);
        ASSERT_EQ(stored[i], want) << i;
        want = std::min(32767, std::max(-32768, want + 1000));
        ASSERT_EQ(mixed[i], want) << i;
    }
}

TEST(EffectsRender, TailsRingOnAndWarmCallsAllocateNothing) {
    static const std::vector<uint8_t> bytes = fontBytes();
    kivtest::FontPtr font = kivtest::load(bytes);
    kiv *f = font.get();
    kiv_set_output(f, KIV_STEREO_INTERLEAVED, kRate, 0.0f);
    kiv_set_max_voices(f, 16);
    for (int ch = 0; ch < 4; ++ch) kiv_channel_set_presetnumber(f, ch, 0, 0);
    EffectsPtr fx = makeEffects(true, true);
    EXPECT_EQ(kiv_effects_ringing(fx.get()), 0);
    for (int ch = 0; ch < 4; ++ch) kiv_effects_set_sends(fx.get(), ch, 0.25f * ch, 0.1f * ch);
    std::vector<float> block(2 * 1000);
    std::vector<int16_t> shorts(2 * 1000);
    kiv_effects_render_float(fx.get(), f, block.data(), 1000, 0); // warm-up: the voice table
    const int64_t before = newCalls();
    for (int ch = 0; ch < 4; ++ch) kiv_channel_note_on(f, ch, 60 + ch, 1.0f);
    for (int i = 0; i < 20; ++i) {
        kiv_effects_render_float(fx.get(), f, block.data(), 1000, i % 2);
        kiv_effects_render_short(fx.get(), f, shorts.data(), 1000, i % 2);
    }
    EXPECT_EQ(newCalls(), before);
    kiv_note_off_all(f);
    int calls = 0;
    while (kiv_active_voice_count(f) > 0 && calls < 1000) kiv_effects_render_float(fx.get(), f, block.data(), 1000, 0), ++calls;
    EXPECT_EQ(kiv_effects_ringing(fx.get()), 1);
    EXPECT_GT(peakOf(block), 1e-4f); // the tail goes on after the last voice
    while (kiv_effects_ringing(fx.get()) && calls < 1000) kiv_effects_render_float(fx.get(), f, block.data(), 1000, 0), ++calls;
    EXPECT_EQ(kiv_effects_ringing(fx.get()), 0);
    EXPECT_LT(calls, 1000);
    EXPECT_EQ(newCalls(), before);
    kiv_effects_render_float(fx.get(), f, block.data(), 1000, 0);
    EXPECT_EQ(peakOf(block), 0.0f);
}

TEST(EffectsRender, BadArgumentsAreHarmless) {
    EXPECT_EQ(kiv_effects_ringing(nullptr), 0);
    kiv_effects_free(nullptr);
    kiv_effects_set_reverb(nullptr, nullptr);
    kiv_effects_clear(nullptr);
    EXPECT_EQ(kiv_reverb_preset("nope", nullptr), 0);
    kiv_reverb_settings r{};
    EXPECT_EQ(kiv_reverb_preset("nope", &r), 0);
    EXPECT_EQ(kiv_reverb_preset(nullptr, &r), 0);
    EffectsPtr fx(kiv_effects_create(-5)); // the default rate
    ASSERT_TRUE(fx);
    // Wild settings are clamped; the output stays finite.
    r.roomSize = NAN;
    r.damping = 1e30f;
    r.width = -3.0f;
    r.level = INFINITY;
    r.preDelay = 50.0f;
    kiv_effects_set_reverb(fx.get(), &r);
    kiv_chorus_settings c{};
    c.voices = 1000;
    c.rate = NAN;
    c.depth = 1e9f;
    c.level = -1.0f;
    kiv_effects_set_chorus(fx.get(), &c);
    c.voices = -4;
    c.level = 1.0f;
    c.rate = 1e9f;
    kiv_effects_set_chorus(fx.get(), &c);
    static const std::vector<uint8_t> bytes = fontBytes();
    kivtest::FontPtr font = kivtest::load(bytes);
    kiv_set_output(font.get(), KIV_STEREO_INTERLEAVED, 44100, 0.0f);
    kiv_effects_set_sends(fx.get(), 0, 1.0f, 1.0f);
    kiv_channel_set_presetnumber(font.get(), 0, 0, 0);
    kiv_channel_note_on(font.get(), 0, 60, 1.0f);
    std::vector<float> block(2 * 4096);
    for (int i = 0; i < 10; ++i) {
        kiv_effects_render_float(fx.get(), font.get(), block.data(), 4096, 0);
        for (float x : block) ASSERT_TRUE(std::isfinite(x));
    }
    kiv_effects_render_float(fx.get(), font.get(), block.data(), 0, 0);
    kiv_effects_render_float(fx.get(), font.get(), block.data(), -3, 0);
}

// ---- Groups, against each group rendered by itself -------------------------

// One note of a scene: the channel and key it plays.
struct Note {
    int channel;
    int key;
};

// A group of voices of equal sends as the unit should form it: its notes, in
// the order they start, and its sends.
struct ExpectedGroup {
    std::vector<Note> notes;
    float reverb, chorus;
};

// A looped wave with the sf2 model's send generators by key range: keys up
// to 63 send 50% to the reverb and 25% to the chorus, panned left; the others
// send nothing, panned right.
std::vector<uint8_t> sendsFontBytes() {
    std::vector<int16_t> wave(2000);
    for (size_t n = 0; n < wave.size(); ++n) wave[n] = static_cast<int16_t>(static_cast<int>(n % 100) * 300 - 15000);
    sf2::Font font = sf2::simpleFont(wave, true);
    sf2::Instrument inst;
    inst.name = "sends";
    inst.zones.push_back({{sf2::Gen::range(sf2::keyRange, 0, 63), sf2::Gen(sf2::reverbEffectsSend, 500),
                           sf2::Gen(sf2::chorusEffectsSend, 250), sf2::Gen(sf2::pan, -200), sf2::Gen(sf2::sampleModes, 1),
                           sf2::Gen(sf2::sampleID, 0)},
                          {}});
    inst.zones.push_back({{sf2::Gen::range(sf2::keyRange, 64, 127), sf2::Gen(sf2::pan, 300), sf2::Gen(sf2::sampleModes, 1),
                           sf2::Gen(sf2::sampleID, 0)},
                          {}});
    font.presets.clear();
    font.instruments.clear();
    font.addPresetOver(inst, "Sends", 0, 0);
    return sf2::write(font);
}

constexpr int kSceneCalls = 24;   // render calls of 1024 frames
constexpr int kSceneRelease = 8;  // the call before which every note is released

// A font of the bytes in the model, output mode and channel controllers given
// (controller 91 on every channel, when not negative), with channels 0..3.
kivtest::FontPtr sceneFont(const std::vector<uint8_t> &bytes, kiv_model model, kiv_output_mode mode, int cc91) {
    kivtest::FontPtr font = kivtest::load(bytes);
    kiv *f = font.get();
    kiv_set_model(f, model);
    kiv_set_output(f, mode, kRate, 0.0f);
    kiv_channel_set_presetnumber(f, 3, 0, 0);
    for (int ch = 0; ch < 4 && cc91 >= 0; ++ch) {
        kiv_channel_midi_control(f, ch, 91, cc91);
        kiv_channel_midi_control(f, ch, 93, 0);
    }
    return font;
}

void startNotes(kiv *f, const std::vector<Note> &notes) {
    for (const Note &n : notes) kiv_channel_note_on(f, n.channel, n.key, 0.8f);
}

void releaseNotes(kiv *f) {
    for (int ch = 0; ch < 4; ++ch) kiv_channel_note_off_all(f, ch);
}

// What the unit must make of the scene: each group rendered by the library
// on a font of its own, the dry sound their sum, each group fed to the buses
// as its sends times the mean of its two sides (its one side in KIV_MONO),
// and the reverb and chorus of those buses added, each run only while it
// rings or has sound to take.
std::vector<float> expectedScene(const std::vector<uint8_t> &bytes, kiv_model model, kiv_output_mode mode, int cc91,
                                 const std::vector<ExpectedGroup> &groups, const kiv_reverb_settings &rs,
                                 const kiv_chorus_settings &cs) {
    const int32_t n = 1024;
    const int width = mode == KIV_MONO ? 1 : 2;
    std::vector<kivtest::FontPtr> fonts;
    for (const ExpectedGroup &g : groups) {
        fonts.push_back(sceneFont(bytes, model, mode, cc91));
        startNotes(fonts.back().get(), g.notes);
    }
    kivfx::Reverb reverb;
    kivfx::Chorus chorus;
    EXPECT_TRUE(reverb.init(kRate));
    EXPECT_TRUE(chorus.init(kRate));
    reverb.configure(rs);
    chorus.configure(cs);
    std::vector<float> out, mix(static_cast<size_t>(n) * width), part(mix.size());
    std::vector<float> reverbBus(n), chorusBus(n), left(n), right(n);
    for (int call = 0; call < kSceneCalls; ++call) {
        if (call == kSceneRelease)
            for (kivtest::FontPtr &f : fonts) releaseNotes(f.get());
        std::fill(reverbBus.begin(), reverbBus.end(), 0.0f);
        std::fill(chorusBus.begin(), chorusBus.end(), 0.0f);
        for (size_t g = 0; g < groups.size(); ++g) {
            kiv_render_float(fonts[g].get(), part.data(), n, 0);
            for (size_t i = 0; i < mix.size(); ++i) mix[i] = g == 0 ? part[i] : mix[i] + part[i];
            for (int32_t k = 0; k < n; ++k) {
                const float m = mode == KIV_MONO                 ? part[k]
                                : mode == KIV_STEREO_INTERLEAVED ? (part[2 * k] + part[2 * k + 1]) * 0.5f
                                                                 : (part[k] + part[n + k]) * 0.5f;
                if (groups[g].reverb != 0.0f) reverbBus[k] += m * groups[g].reverb;
                if (groups[g].chorus != 0.0f) chorusBus[k] += m * groups[g].chorus;
            }
        }
        auto silent = [](const std::vector<float> &bus) {
            return std::all_of(bus.begin(), bus.end(), [](float x) { return x == 0.0f; });
        };
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        if (!(reverb.idle() && silent(reverbBus))) reverb.process(reverbBus.data(), left.data(), right.data(), n);
        if (!(chorus.idle() && silent(chorusBus))) chorus.process(chorusBus.data(), left.data(), right.data(), n);
        for (int32_t k = 0; k < n; ++k) {
            if (mode == KIV_MONO) {
                mix[k] += (left[k] + right[k]) * 0.5f;
            } else if (mode == KIV_STEREO_INTERLEAVED) {
                mix[2 * k] += left[k];
                mix[2 * k + 1] += right[k];
            } else {
                mix[k] += left[k];
                mix[n + k] += right[k];
            }
        }
        out.insert(out.end(), mix.begin(), mix.end());
    }
    return out;
}

// The scene through the unit: every note on one font, in the order given.
std::vector<float> effectsScene(const std::vector<uint8_t> &bytes, kiv_model model, kiv_output_mode mode, int cc91,
                                const std::vector<Note> &notes, kiv_effects *fx) {
    kivtest::FontPtr font = sceneFont(bytes, model, mode, cc91);
    kiv *f = font.get();
    startNotes(f, notes);
    std::vector<float> out, block(static_cast<size_t>(1024) * (mode == KIV_MONO ? 1 : 2));
    for (int call = 0; call < kSceneCalls; ++call) {
        if (call == kSceneRelease) releaseNotes(f);
        kiv_effects_render_float(fx, f, block.data(), 1024, 0);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

// Hall and chorus at full level, as makeEffects sets them.
void fullSettings(kiv_reverb_settings &r, kiv_chorus_settings &c) {
    kiv_reverb_preset("hall", &r);
    kiv_chorus_preset("default", &c);
    r.level = 1.0f;
    c.level = 1.0f;
}

TEST(EffectsGroups, BasicModelChannelsOfEqualSendsShareAGroupInTheOrderOfTheirFirstVoice) {
    // Channels 0 and 2 send alike, channel 1 otherwise, channel 3 at the
    // reset sends: three groups, the first holding the notes of channels 0
    // and 2 in the order they started.
    const std::vector<uint8_t> bytes = fontBytes();
    const std::vector<Note> notes = {{1, 67}, {0, 60}, {2, 64}, {1, 55}, {3, 72}, {0, 48}};
    const std::vector<ExpectedGroup> groups = {
        {{{1, 67}, {1, 55}}, 0.2f, 0.6f},
        {{{0, 60}, {2, 64}, {0, 48}}, 0.8f, 0.3f},
        {{{3, 72}}, 40.0f / 127.0f, 0.0f},
    };
    kiv_reverb_settings r;
    kiv_chorus_settings c;
    fullSettings(r, c);
    for (kiv_output_mode mode : {KIV_STEREO_INTERLEAVED, KIV_STEREO_SEPARATE, KIV_MONO}) {
        SCOPED_TRACE(mode);
        EffectsPtr fx = makeEffects(true, true);
        kiv_effects_set_sends(fx.get(), 0, 0.8f, 0.3f);
        kiv_effects_set_sends(fx.get(), 1, 0.2f, 0.6f);
        kiv_effects_set_sends(fx.get(), 2, 0.8f, 0.3f);
        const std::vector<float> got = effectsScene(bytes, KIV_MODEL_BASIC, mode, -1, notes, fx.get());
        const std::vector<float> want = expectedScene(bytes, KIV_MODEL_BASIC, mode, -1, groups, r, c);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_GT(peakOf(want), 0.1f);
        EXPECT_EQ(got, want);
    }
}

TEST(EffectsGroups, Sf2ModelVoicesSendByTheirOwnSends) {
    // Keys below 64 send (0.5, 0.25) by their generators, the others
    // nothing; controller 91 (0 at reset in this model) adds 200 x cc / 128
    // tenths of a percent through the default modulator: at 40, 0.0625.
    // Voices group by their sends whatever their channel, and the channels'
    // send levels of the unit, set here far from the voices', are not used.
    const std::vector<uint8_t> bytes = sendsFontBytes();
    const std::vector<Note> notes = {{0, 60}, {0, 67}, {1, 62}, {2, 70}};
    struct Case {
        const char *name;
        int cc91;
        float low, high; // the reverb sends of the two key ranges
    };
    const Case cases[] = {{"controller 91 at its reset value", -1, 0.5f, 0.0f}, {"controller 91 at 40", 40, 0.5625f, 0.0625f}};
    kiv_reverb_settings r;
    kiv_chorus_settings c;
    fullSettings(r, c);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The sends the font gives the voices.
        {
            kivtest::FontPtr font = sceneFont(bytes, KIV_MODEL_SF2, KIV_STEREO_INTERLEAVED, k.cc91);
            startNotes(font.get(), notes);
            for (int i = 0; i < font->voiceNum; ++i) {
                const kiv_voice &v = font->voices[i];
                if (v.presetIndex == -1) continue;
                float reverb = -1.0f, chorus = -1.0f;
                ASSERT_EQ(kiv_voice_get_sends(font.get(), i, &reverb, &chorus), 1);
                EXPECT_NEAR(reverb, v.key < 64 ? k.low : k.high, 1e-6f) << v.key;
                EXPECT_NEAR(chorus, v.key < 64 ? 0.25f : 0.0f, 1e-6f) << v.key;
            }
        }
        // The groups come in the order of their sends: the high keys' first.
        const std::vector<ExpectedGroup> groups = {
            {{{0, 67}, {2, 70}}, k.high, 0.0f},
            {{{0, 60}, {1, 62}}, k.low, 0.25f},
        };
        for (kiv_output_mode mode : {KIV_STEREO_INTERLEAVED, KIV_MONO}) {
            SCOPED_TRACE(mode);
            EffectsPtr fx = makeEffects(true, true);
            for (int ch = 0; ch < 4; ++ch) kiv_effects_set_sends(fx.get(), ch, 1.0f, 1.0f);
            std::vector<float> got = effectsScene(bytes, KIV_MODEL_SF2, mode, k.cc91, notes, fx.get());
            // Sends taken as the exact values worked out here; the font's own
            // may be a rounding step away from them.
            const std::vector<float> want = expectedScene(bytes, KIV_MODEL_SF2, mode, k.cc91, groups, r, c);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_GT(peakOf(want), 0.1f);
            EXPECT_LT(peakOf(minus(got, want)), 1e-5f);
            // With the effects off the unit gives the library's mix.
            EffectsPtr off(kiv_effects_create(kRate));
            const std::vector<float> dry = effectsScene(bytes, KIV_MODEL_SF2, mode, k.cc91, notes, off.get());
            EXPECT_GT(peakOf(minus(got, dry)), 0.01f);
        }
    }
}

TEST(EffectsGroups, TablesThatCannotGrowLeaveTheUnitWhole) {
    // The pool grows past the unit's tables while memory runs out: whichever
    // of the tables' allocations fails, none of them takes the new size, the
    // call renders the library's mix as one group, and once memory returns
    // the next call grows them all and renders by groups again. (Growing one
    // table and not the next made the next call write past the second.)
    const std::vector<uint8_t> bytes = fontBytes();
    kiv_reverb_settings silentRoom;
    kiv_reverb_preset("room", &silentRoom);
    silentRoom.level = 0.0f; // the wet sound is zero: what is heard is the dry mix
    for (int64_t failAt = 1; failAt <= 5; ++failAt) {
        SCOPED_TRACE(failAt);
        kivtest::FontPtr font = kivtest::load(bytes);
        kivtest::FontPtr twin = kivtest::load(bytes);
        EffectsPtr fx(kiv_effects_create(kRate));
        kiv_effects_set_reverb(fx.get(), &silentRoom);
        for (kiv *f : {font.get(), twin.get()}) {
            kiv_set_output(f, KIV_STEREO_INTERLEAVED, kRate, 0.0f);
            kiv_channel_set_presetnumber(f, 1, 0, 0);
        }
        kiv_effects_set_sends(fx.get(), 0, 0.2f, 0.0f);
        kiv_effects_set_sends(fx.get(), 1, 0.7f, 0.0f);
        std::vector<float> got(2 * 1024), want(2 * 1024);
        auto play = [&](int channel, int key) {
            kiv_channel_note_on(font.get(), channel, key, 1.0f);
            kiv_channel_note_on(twin.get(), channel, key, 1.0f);
        };
        play(0, 60);
        play(1, 67);
        kiv_effects_render_float(fx.get(), font.get(), got.data(), 1024, 0); // tables for 4 voices
        kiv_render_float(twin.get(), want.data(), 1024, 0);
        for (int i = 0; i < 6; ++i) play(i % 2, 48 + i); // the pool grows to 8
        ASSERT_EQ(font->voiceNum, 8);
        {
            NewFailsFrom failing(failAt);
            kiv_effects_render_float(fx.get(), font.get(), got.data(), 1024, 0);
        }
        kiv_render_float(twin.get(), want.data(), 1024, 0);
        if (failAt <= 4) {
            EXPECT_EQ(got, want); // one group: the library's mix, bit for bit
        } else {
            EXPECT_LT(peakOf(minus(got, want)), 1e-6f); // the tables grew: by groups
        }
        EXPECT_EQ(kiv_active_voice_count(font.get()), 8);
        for (int call = 0; call < 3; ++call) {
            kiv_effects_render_float(fx.get(), font.get(), got.data(), 1024, 0);
            kiv_render_float(twin.get(), want.data(), 1024, 0);
            EXPECT_LT(peakOf(minus(got, want)), 1e-6f);
        }
        EXPECT_GT(peakOf(want), 0.1f);
    }
}

} // namespace
