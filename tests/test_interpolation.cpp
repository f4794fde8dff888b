// The cubic and sinc reads: the cubic curve's values worked out by hand, and
// reads of a constant that must stay constant wherever a voice reads it:
// inside long loops (the lanes and their seam), loops shorter than the
// sinc's width, loops at their sample's start, and steps past the loop's
// length. A read that strayed outside the loop or the region would take the
// zeros around it and dip.
#include "voice/interpolation.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <math.h>

#include <vector>

namespace {

TEST(Interpolation, CubicCurveByHand) {
    const float p[4] = {1.0f, 2.0f, 4.0f, 8.0f};
    // The cubic through the points: at 1/4 the coefficients are -7/128,
    // 105/128, 35/128 and -5/128, at 1/2 -1/16, 9/16, 9/16 and -1/16. The
    // products by the float nearest 1/6 miss those by less than half a unit
    // in the last place, so they round to them, and every other product and
    // sum is exact.
    EXPECT_EQ(kiv_interp_cubic(p, 0.0f), 2.0f);
    EXPECT_EQ(kiv_interp_cubic(p, 0.25f), 2.3671875f);
    EXPECT_EQ(kiv_interp_cubic(p, 0.5f), 2.8125f);
    // A fraction that rounds up to 1 reads the next point.
    EXPECT_EQ(kiv_interp_cubic(p, 1.0f), 4.0f);
    // A cubic polynomial comes back exactly: 1 + x^3 at x = 1/2 over x = -1, 0, 1, 2.
    const float cube[4] = {0.0f, 1.0f, 2.0f, 9.0f};
    EXPECT_EQ(kiv_interp_cubic(cube, 0.5f), 1.125f);
}

TEST(Interpolation, NamesAndModelDefaults) {
    kivtest::FontPtr f = kivtest::load(sf2::simpleFont(std::vector<int16_t>(100, 1000)));
    ASSERT_TRUE(f);
    EXPECT_EQ(kiv_get_interpolation(f.get()), KIV_INTERPOLATION_LINEAR);
    kiv_set_model(f.get(), KIV_MODEL_SF2);
    EXPECT_EQ(kiv_get_interpolation(f.get()), KIV_INTERPOLATION_CUBIC);
    EXPECT_EQ(kiv_set_interpolation(f.get(), KIV_INTERPOLATION_SINC), 1);
    kiv_set_model(f.get(), KIV_MODEL_BASIC);
    EXPECT_EQ(kiv_get_interpolation(f.get()), KIV_INTERPOLATION_SINC); // a choice outlasts the model's default
    EXPECT_EQ(kiv_set_interpolation(f.get(), 3), 0);
    EXPECT_EQ(kiv_set_interpolation(f.get(), -2), 0);
    EXPECT_EQ(kiv_get_interpolation(f.get()), KIV_INTERPOLATION_SINC);
    EXPECT_EQ(kiv_set_interpolation(f.get(), KIV_INTERPOLATION_AUTO), 1);
    EXPECT_EQ(kiv_get_interpolation(f.get()), KIV_INTERPOLATION_LINEAR);
    for (kiv_interpolation i = KIV_INTERPOLATION_AUTO; i <= KIV_INTERPOLATION_SINC; ++i)
        EXPECT_EQ(kiv_interpolation_from_name(kiv_interpolation_name(i)), i);
    EXPECT_EQ(kiv_interpolation_name(7), nullptr);
    EXPECT_EQ(kiv_interpolation_from_name("Cubic"), -2);
    EXPECT_EQ(kiv_interpolation_from_name(nullptr), -2);
}

struct ConstantCase {
    const char *name;
    uint32_t before, loop, after; // zeros, then the constant (the loop when looping), then zeros
    int sampleMode;
};

// Mono frames of one note at key over a sample of root key 60.
std::vector<float> renderConstant(const ConstantCase &c, kiv_interpolation interpolation, int key, int32_t frames) {
    std::vector<int16_t> data(c.before + c.loop + c.after, 0);
    for (uint32_t k = 0; k < c.loop; ++k) data[c.before + k] = 16384;
    sf2::Font font;
    const int s = c.sampleMode == 0 ? font.addSample("flat", data, 44100, 60)
                                    : font.addSample("flat", data, 44100, 60,
                                                     std::make_pair(c.before, c.before + c.loop));
    sf2::Instrument inst;
    inst.zones.push_back(
        sf2::Zone{{sf2::Gen(sf2::sampleModes, c.sampleMode), sf2::Gen(sf2::sampleID, s)}, {}});
    font.addPresetOver(inst, "flat", 0, 0);
    kivtest::FontPtr f = kivtest::load(font);
    std::vector<float> out(static_cast<size_t>(frames), 0.0f);
    if (!f) return {};
    kiv_set_output(f.get(), KIV_MONO, 44100, 0.0f);
    kiv_set_interpolation(f.get(), interpolation);
    kiv_note_on(f.get(), 0, key, 1.0f);
    for (int32_t done = 0; done < frames; done += 100)
        kiv_render_float(f.get(), out.data() + done, frames - done < 100 ? frames - done : 100, 0);
    return out;
}

TEST(Interpolation, ConstantLoopsReadBackConstant) {
    const ConstantCase cases[] = {
        {"loop of 1000 samples", 100, 1000, 50, 1},
        {"loop of exactly 64 samples", 100, 64, 50, 1},
        {"loop of 40 samples", 100, 40, 50, 1},
        {"loop of 3 samples", 100, 3, 50, 1},
        {"loop at the sample's start", 0, 500, 50, 1},
    };
    const int keys[] = {55, 67, 84, 91}; // steps 0.749, 1.498, 4 and 6
    for (const ConstantCase &c : cases)
        for (kiv_interpolation interpolation : {KIV_INTERPOLATION_CUBIC, KIV_INTERPOLATION_SINC})
            for (int key : keys) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << kiv_interpolation_name(interpolation) << ", key "
                                                << key);
                const std::vector<float> out = renderConstant(c, interpolation, key, 12000);
                ASSERT_EQ(out.size(), 12000u);
                // A step past the loop's length carries the voice out of the
                // loop and to its end, whatever the read; it must only get there safely.
                if (exp2(static_cast<double>(key - 60) / 12.0) > c.loop - 1) continue;
                // Past the first pass through the loop, everything read is the constant.
                const float steady = out[4000];
                ASSERT_GT(steady, 0.1f);
                for (size_t k = 4000; k < out.size(); ++k)
                    ASSERT_NEAR(out[k], steady, 2e-5f * steady) << "frame " << k;
            }
}

// A one-shot sample reads the constant in its middle, and the voice ends
// where a linear read ends it.
TEST(Interpolation, OneShotEndsReadNothingPastTheRegion) {
    const ConstantCase c{"one shot", 0, 3000, 0, 0};
    for (kiv_interpolation interpolation : {KIV_INTERPOLATION_CUBIC, KIV_INTERPOLATION_SINC}) {
        SCOPED_TRACE(kiv_interpolation_name(interpolation));
        const std::vector<float> out = renderConstant(c, interpolation, 60, 4000);
        ASSERT_EQ(out.size(), 4000u);
        const float steady = out[1500];
        for (size_t k = 1000; k < 2900; ++k) ASSERT_NEAR(out[k], steady, 2e-5f * steady) << "frame " << k;
        for (size_t k = 3001; k < out.size(); ++k) ASSERT_EQ(out[k], 0.0f) << "frame " << k;
    }
}

} // namespace
