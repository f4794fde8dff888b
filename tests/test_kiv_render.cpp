// kiv-render end to end: songs made with the MIDI writer, rendered through test
// fonts made with the SoundFont writer, read back with libsndfile.
#include "kiv/kiv_ext.h"
#include "kiv/kiv_midi.h"
#include "smf_writer.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Sound {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples; // interleaved
    size_t frames() const { return channels ? samples.size() / static_cast<size_t>(channels) : 0; }
    float at(size_t frame, int channel = 0) const { return samples[frame * static_cast<size_t>(channels) + channel]; }
};

Sound readSound(const std::string &path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    Sound s;
    if (!f) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return s;
    }
    s.rate = info.samplerate;
    s.channels = info.channels;
    s.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(f, s.samples.data(), info.frames);
    sf_close(f);
    return s;
}

void writeBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The font of one looped cosine of 441 Hz (100 samples a period) with its root at
// key 69, so key k sounds at 441 x 2^((k - 69) / 12) Hz. The volume envelope
// has no attack and the quick default release.
std::vector<uint8_t> sineFontBytes() {
    std::vector<int16_t> wave(2000);
    for (size_t n = 0; n < wave.size(); ++n)
        wave[n] = static_cast<int16_t>(std::lround(16000.0 * std::cos(2.0 * kPi * static_cast<double>(n) / 100.0)));
    sf2::Font font = sf2::simpleFont(wave, true);
    font.samples[0].originalPitch = 69;
    return sf2::write(font);
}

double keyHz(int key) { return 441.0 * std::pow(2.0, (key - 69) / 12.0); }

// Frequency from the zero crossings (linearly interpolated) of one channel in [from, to).
double zeroCrossingHz(const Sound &s, size_t from, size_t to, int channel = 0) {
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i) {
        const float a = s.at(i - 1, channel), b = s.at(i, channel);
        if (a < 0.0f && b >= 0.0f) {
            const double t = static_cast<double>(i - 1) + static_cast<double>(a) / static_cast<double>(a - b);
            if (first < 0.0) first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    return (crossings - 1) * static_cast<double>(s.rate) / (last - first);
}

double cents(double a, double b) { return 1200.0 * std::log2(a / b); }

class KivRender : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kiv-render-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        font_ = path("sine.sf2");
        writeBytes(font_, sineFontBytes());
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string song(const std::string &name, const std::vector<kivmidi::TrackWriter> &tracks, uint16_t ppq = 480) {
        const std::string p = path(name);
        writeBytes(p, kivmidi::writeMidiFile(tracks.size() == 1 ? 0 : 1, ppq, tracks));
        return p;
    }

    // Runs a shell command line; prefix is put before the program (e.g. "ulimit -f 8;").
    // The tests of timing, pitch and levels hear the library's mix, without
    // the effects, unless they set effects_.
    ToolRun run(const std::string &args, const std::string &prefix = "") const {
        const std::string out = path("stdout.txt"), err = path("stderr.txt");
        const std::string command =
            prefix + " " + KIV_RENDER_PATH + " " + effects_ + " " + args + " >" + out + " 2>" + err;
        ToolRun r;
        const int status = std::system(command.c_str());
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = readText(out);
        r.err = readText(err);
        return r;
    }

    std::string dir_;
    std::string font_;
    std::string effects_ = "--dry";
};

// The library's render of a song through a font by kiv_midi's player with
// kiv-render's settings at -g 0 and without effects, in the tool's 4096-frame
// calls, as 16-bit stereo; model -1 leaves the player's own, and so does
// KIV_INTERPOLATION_AUTO the model's interpolation. The player's font must play
// the model asked for.
std::vector<int16_t> libraryRender(const std::string &fontPath, const std::string &songPath, kiv_model model,
                                   kiv_interpolation interpolation = KIV_INTERPOLATION_AUTO) {
    std::vector<int16_t> out;
    kiv *font = kiv_load_filename(fontPath.c_str());
    kiv_midi_song *s = kiv_midi_song_load_file(songPath.c_str(), nullptr);
    kiv_midi_player *p = font ? kiv_midi_player_create(font, 44100, KIV_STEREO_INTERLEAVED) : nullptr;
    EXPECT_TRUE(font && s && p);
    if (font && s && p) {
        // The interpolation first: a later change of model keeps an explicit choice.
        if (interpolation != KIV_INTERPOLATION_AUTO) {
            EXPECT_EQ(kiv_midi_player_set_interpolation(p, interpolation), 1);
        }
        if (model >= 0) kiv_midi_player_set_model(p, model);
        EXPECT_EQ(kiv_get_model(font), model >= 0 ? model : KIV_DEFAULT_MODEL);
        EXPECT_EQ(kiv_midi_player_get_interpolation(p),
                  interpolation != KIV_INTERPOLATION_AUTO ? interpolation : kiv_model_interpolation(kiv_get_model(font)));
        kiv_midi_player_set_song(p, s);
        std::vector<int16_t> block(2 * 4096);
        while (!kiv_midi_player_finished(p)) {
            const int32_t n = kiv_midi_player_render_short(p, block.data(), 4096);
            out.insert(out.end(), block.begin(), block.begin() + 2 * n);
        }
    }
    kiv_midi_player_destroy(p);
    kiv_midi_song_free(s);
    kiv_close(font);
    return out;
}

// An ascending C major scale: one note every 240 ticks (0.25 s at 120 BPM and
// 480 PPQ), each 200 ticks long, starting at tick 100.
kivmidi::TrackWriter scale(int firstKey = 60) {
    static const int steps[8] = {0, 2, 4, 5, 7, 9, 11, 12};
    kivmidi::TrackWriter t;
    for (int i = 0; i < 8; ++i) t.note(100 + static_cast<uint64_t>(i) * 240, 200, 0, firstKey + steps[i], 100);
    return t;
}

} // namespace

// ---- The command ---------------------------------------------------------------

// The tests of onsets hear a note's first frame: the basic model starts a note
// at full level at once, where the sf2 model's shortest attack takes about a
// millisecond.
TEST_F(KivRender, ScaleOnsetsLandOnTheirFramesAtTheirPitch) {
    const std::string mid = song("scale.mid", {scale()});
    const ToolRun r = run("--model basic --float " + font_ + " " + mid + " " + path("out.wav"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound s = readSound(path("out.wav"));
    ASSERT_EQ(s.rate, 44100);
    ASSERT_EQ(s.channels, 2);
    static const int steps[8] = {0, 2, 4, 5, 7, 9, 11, 12};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // Tick 100 + 240 i is (100 + 240 i) / 960 s: frame floor(4593.75 + 11025 i).
        const size_t onset = 4593 + 11025 * static_cast<size_t>(i);
        ASSERT_GT(s.frames(), onset + 9000);
        // The previous note has long died away; this one starts at full level on its frame
        // (the cosine starts at its peak and the envelope has no attack).
        EXPECT_EQ(s.at(onset - 1), 0.0f);
        EXPECT_GT(std::fabs(s.at(onset)), 0.05f);
        const double hz = zeroCrossingHz(s, onset + 500, onset + 8500);
        EXPECT_NEAR(cents(hz, keyHz(60 + steps[i])), 0.0, 1.0) << hz << " Hz";
    }
    // The last note ends at tick 100 + 7 x 240 + 200 = 1980 (frame 90956); the
    // release rings about 10 ms and the file stops once it has died away.
    const size_t end = 1980 * 44100 / 960;
    EXPECT_GT(s.frames(), end + 300);
    EXPECT_LT(s.frames(), end + 441 + 64 + 256 + 1);
    EXPECT_NE(r.err.find("peak active voices: 1, voices stolen: 0\n"), std::string::npos) << r.err;
}

TEST_F(KivRender, TempoChangeInAnotherTrackMovesLaterOnsets) {
    // 240 BPM from the fifth note on (tick 1060), set in a track of its own.
    kivmidi::TrackWriter conductor;
    conductor.tempo(1060, 250000);
    const std::string mid = song("tempo.mid", {conductor, scale()});
    ASSERT_EQ(run("-q --model basic --float --mono " + font_ + " " + mid + " " + path("out.wav")).status, 0);
    const Sound s = readSound(path("out.wav"));
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // Before: floor(4593.75 + 11025 i); after: 1060/960 s + (i - 4) x 240/1920 s,
        // floor(48693.75 + 5512.5 (i - 4)).
        const size_t onset = i < 4 ? 4593 + 11025 * static_cast<size_t>(i)
                                   : static_cast<size_t>(std::floor(48693.75 + 5512.5 * (i - 4)));
        ASSERT_GT(s.frames(), onset);
        EXPECT_EQ(s.at(onset - 1), 0.0f);
        EXPECT_GT(std::fabs(s.at(onset)), 0.05f);
    }
}

TEST_F(KivRender, OutputOptions) {
    const std::string mid = song("scale.mid", {scale()});
    // 16-bit stereo by default.
    ASSERT_EQ(run("-q " + font_ + " " + mid + " " + path("a.wav")).status, 0);
    SF_INFO info{};
    SNDFILE *f = sf_open(path("a.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.channels, 2);

    // Mono FLAC at another rate: the events move with the rate, floor(4593.75 / 2) for the first.
    const ToolRun r = run("--model basic --mono -r 22050 " + font_ + " " + mid + " " + path("b.FLAC"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound s = readSound(path("b.FLAC"));
    EXPECT_EQ(s.channels, 1);
    EXPECT_EQ(s.rate, 22050);
    EXPECT_EQ(s.at(2295), 0.0f);
    EXPECT_GT(std::fabs(s.at(2296)), 0.05f);
    EXPECT_NEAR(cents(zeroCrossingHz(s, 3000, 6000), keyHz(60)), 0.0, 1.0);

    // -g scales the output: -6.0206 dB halves it.
    ASSERT_EQ(run("-q --float -g 0 " + font_ + " " + mid + " " + path("c.wav")).status, 0);
    ASSERT_EQ(run("-q --float -g -6.0206 " + font_ + " " + mid + " " + path("d.wav")).status, 0);
    const Sound full = readSound(path("c.wav")), half = readSound(path("d.wav"));
    ASSERT_EQ(full.frames(), half.frames());
    EXPECT_NEAR(half.at(5000) / full.at(5000), 0.5, 1e-4);

    // --tail 0 stops at the song's end: the end of track at tick 1980.
    ASSERT_EQ(run("-q --tail 0 " + font_ + " " + mid + " " + path("e.wav")).status, 0);
    EXPECT_EQ(readSound(path("e.wav")).frames(), 1980u * 44100u / 960u);
}

TEST_F(KivRender, EffectsAreOnByDefaultAndDryIsTheLibrarysMix) {
    // Two channels: channel 1 plays the scale, channel 2 a fifth higher. The
    // first song leaves the sends at their reset values, the second asks for
    // the General MIDI reverb send of 40 on both, the third turns both sends
    // of both channels to zero.
    kivmidi::TrackWriter second;
    for (int i = 0; i < 8; ++i) second.note(100 + static_cast<uint64_t>(i) * 240, 200, 1, 67 + i, 90);
    const std::string mid = song("two.mid", {kivmidi::TrackWriter{}, scale(), second});
    kivmidi::TrackWriter sends40;
    for (int ch = 0; ch < 2; ++ch) sends40.control(0, ch, 91, 40);
    const std::string asked = song("asked.mid", {kivmidi::TrackWriter{}, sends40, scale(), second});
    kivmidi::TrackWriter zeroSends;
    for (int ch = 0; ch < 2; ++ch) zeroSends.control(0, ch, 91, 0);
    const std::string quiet = song("quiet.mid", {kivmidi::TrackWriter{}, zeroSends, scale(), second});

    effects_ = "";
    ASSERT_EQ(run("-q -g 0 " + font_ + " " + asked + " " + path("fx.wav")).status, 0);
    ASSERT_EQ(run("-q -g 0 --dry " + font_ + " " + asked + " " + path("asked_dry.wav")).status, 0);
    ASSERT_EQ(run("-q -g 0 --model basic " + font_ + " " + mid + " " + path("basic_fx.wav")).status, 0);
    ASSERT_EQ(run("-q -g 0 --model basic --dry " + font_ + " " + mid + " " + path("basic_dry.wav")).status, 0);
    ASSERT_EQ(run("-q -g 0 " + font_ + " " + mid + " " + path("reset.wav")).status, 0);
    ASSERT_EQ(run("-q -g 0 --dry " + font_ + " " + mid + " " + path("dry.wav")).status, 0);
    ASSERT_EQ(run("-q -g 0 --reverb=off --chorus=off " + font_ + " " + mid + " " + path("off.wav")).status, 0);
    ASSERT_EQ(run("-q -g 0 --reverb=room --chorus " + font_ + " " + quiet + " " + path("quiet.wav")).status, 0);
    ASSERT_EQ(run("-q -g 0 --dry " + font_ + " " + quiet + " " + path("quiet_dry.wav")).status, 0);
    const ToolRun both = run("--dry --reverb=hall " + font_ + " " + mid + " " + path("x.wav"));
    EXPECT_NE(both.status, 0);
    EXPECT_NE(run("--reverb=garage " + font_ + " " + mid + " " + path("x.wav")).status, 0);

    // --dry is the library's mix: the player without effects, in the tool's 4096-frame calls.
    const std::vector<int16_t> library = libraryRender(font_, mid, -1);
    const Sound dry = readSound(path("dry.wav"));
    ASSERT_EQ(dry.samples.size(), library.size());
    for (size_t i = 0; i < library.size(); ++i) ASSERT_EQ(dry.samples[i], library[i] / 32768.0f) << i;
    EXPECT_EQ(readSound(path("off.wav")).samples, dry.samples);

    // With the effects the song rings on past the dry render's end, and the sound differs
    // from the dry one while the notes play: by default for a song that asks for the
    // reverb, and in the basic model also for one that leaves the send at its reset 40.
    const std::pair<const char *, const char *> wetDry[] = {{"fx.wav", "asked_dry.wav"},
                                                             {"basic_fx.wav", "basic_dry.wav"}};
    for (auto [wetName, dryName] : wetDry) {
        SCOPED_TRACE(wetName);
        const Sound fx = readSound(path(wetName)), plain = readSound(path(dryName));
        EXPECT_GT(fx.frames(), plain.frames() + 44100 / 2);
        float tail = 0.0f, diff = 0.0f;
        for (size_t i = plain.samples.size(); i < fx.samples.size(); ++i) tail = std::max(tail, std::fabs(fx.samples[i]));
        for (size_t i = 0; i < plain.samples.size(); ++i)
            diff = std::max(diff, std::fabs(fx.samples[i] - plain.samples[i]));
        EXPECT_GT(tail, 0.001f);
        EXPECT_GT(diff, 0.01f);
    }
    // Channels whose sends are zero feed nothing to the effects: the same bits as dry. In
    // the sf2 model the sends start at zero, and this font sends nothing of its own.
    EXPECT_EQ(readSound(path("quiet.wav")).samples, readSound(path("quiet_dry.wav")).samples);
    EXPECT_EQ(readSound(path("reset.wav")).samples, dry.samples);
}

TEST_F(KivRender, ModelOptionReachesTheFontAndDefaultsToSf2) {
    // A scale with volume and expression moved, which the two models turn
    // into different levels.
    kivmidi::TrackWriter t = scale();
    t.control(0, 0, 7, 90);
    t.control(600, 0, 11, 70);
    const std::string mid = song("moved.mid", {t});
    struct Case {
        const char *option;
        kiv_model model;
    };
    const Case cases[] = {{"", KIV_MODEL_SF2}, {"--model sf2", KIV_MODEL_SF2}, {"--model basic", KIV_MODEL_BASIC},
                          {"--model=basic", KIV_MODEL_BASIC}};
    std::vector<std::vector<float>> rendered;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        const ToolRun r = run("-q -g 0 " + std::string(c.option) + " " + font_ + " " + mid + " " + path("out.wav"));
        ASSERT_EQ(r.status, 0) << r.err;
        const Sound s = readSound(path("out.wav"));
        const std::vector<int16_t> library = libraryRender(font_, mid, c.model);
        ASSERT_EQ(s.samples.size(), library.size());
        for (size_t i = 0; i < library.size(); ++i) ASSERT_EQ(s.samples[i], library[i] / 32768.0f) << i;
        rendered.push_back(s.samples);
    }
    EXPECT_EQ(rendered[0], rendered[1]);
    EXPECT_NE(rendered[1], rendered[2]);
    EXPECT_EQ(rendered[2], rendered[3]);
    // A model that does not exist is refused with a reason; --help names the choices and the default.
    const ToolRun bad = run("--model fluid " + font_ + " " + mid + " " + path("bad.wav"));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("--model"), std::string::npos) << bad.err;
    EXPECT_FALSE(fs::exists(path("bad.wav")));
    const ToolRun help = run("--help");
    EXPECT_NE(help.out.find("--model sf2|basic (default sf2)"), std::string::npos) << help.out;
}

TEST_F(KivRender, InterpolationOptionReachesThePlayerAndDefaultsToTheModels) {
    // The scale below the font's root key plays its sample at ratios below 1,
    // where every interpolation reads between sample points differently.
    const std::string mid = song("scale.mid", {scale()});
    struct Case {
        const char *options;
        kiv_model model;
        kiv_interpolation asked; // what the library is given
        const char *used;        // what the summary names
    };
    const Case cases[] = {
        {"", KIV_MODEL_SF2, KIV_INTERPOLATION_AUTO, "cubic"},
        {"--interpolation auto", KIV_MODEL_SF2, KIV_INTERPOLATION_AUTO, "cubic"},
        {"--interpolation linear", KIV_MODEL_SF2, KIV_INTERPOLATION_LINEAR, "linear"},
        {"--interpolation=cubic", KIV_MODEL_SF2, KIV_INTERPOLATION_CUBIC, "cubic"},
        {"--interpolation sinc", KIV_MODEL_SF2, KIV_INTERPOLATION_SINC, "sinc"},
        {"--model basic", KIV_MODEL_BASIC, KIV_INTERPOLATION_AUTO, "linear"},
        {"--model basic --interpolation auto", KIV_MODEL_BASIC, KIV_INTERPOLATION_AUTO, "linear"},
        // An explicit choice outlives the model's change, in either order on the line.
        {"--interpolation cubic --model basic", KIV_MODEL_BASIC, KIV_INTERPOLATION_CUBIC, "cubic"},
        {"--model basic --interpolation sinc", KIV_MODEL_BASIC, KIV_INTERPOLATION_SINC, "sinc"},
    };
    std::vector<std::vector<float>> rendered;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        const ToolRun r = run("-g 0 " + std::string(c.options) + " " + font_ + " " + mid + " " + path("out.wav"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("realtime), " + std::string(c.used) + " interpolation, peak"), std::string::npos) << r.err;
        const Sound s = readSound(path("out.wav"));
        const std::vector<int16_t> library = libraryRender(font_, mid, c.model, c.asked);
        ASSERT_EQ(s.samples.size(), library.size());
        for (size_t i = 0; i < library.size(); ++i) ASSERT_EQ(s.samples[i], library[i] / 32768.0f) << i;
        rendered.push_back(s.samples);
    }
    // The choice reaches the voices: the three readings differ, and AUTO is the model's own.
    EXPECT_EQ(rendered[0], rendered[3]);
    EXPECT_NE(rendered[2], rendered[3]);
    EXPECT_NE(rendered[3], rendered[4]);
    EXPECT_NE(rendered[2], rendered[4]);
    EXPECT_NE(rendered[5], rendered[7]);

    // Names are taken as written; anything else is refused with the choices and writes nothing.
    for (const char *bad : {"fancy", "Cubic", "''", "2"}) {
        SCOPED_TRACE(bad);
        const ToolRun r = run("--interpolation " + std::string(bad) + " " + font_ + " " + mid + " " + path("bad.wav"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("--interpolation: unknown interpolation"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("give linear, cubic, sinc or auto"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path("bad.wav")));
    }
    const ToolRun missing = run(font_ + " " + mid + " " + path("bad.wav") + " --interpolation");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("--interpolation"), std::string::npos) << missing.err;
    const ToolRun help = run("--help");
    EXPECT_NE(help.out.find("--interpolation linear|cubic|sinc|auto (default auto)"), std::string::npos) << help.out;
}

namespace {

// FNV-1a over the bytes of a WAV file's data chunk.
uint64_t dataHash(const std::string &wav, size_t *bytes) {
    const std::string b = readText(wav);
    uint64_t hash = 14695981039346656037ull;
    *bytes = 0;
    for (size_t pos = 12; pos + 8 <= b.size();) {
        uint32_t size;
        std::memcpy(&size, b.data() + pos + 4, 4);
        if (b.compare(pos, 4, "data") == 0) {
            const size_t n = std::min<size_t>(size, b.size() - pos - 8);
            for (size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<uint8_t>(b[pos + 8 + i])) * 1099511628211ull;
            *bytes = n;
            return hash;
        }
        pos += 8 + size + (size & 1);
    }
    return 0;
}

} // namespace

TEST_F(KivRender, BasicModelRendersTheDemoAsBeforeTheSf2Model) {
    // The basic model is the one kiv-render played before the sf2 model
    // came, unchanged: these are the hashes of the sample data it wrote then
    // for the demo song through the example font (its default output, dry,
    // with other effects at 0 dB and linear velocity, and mono float).
    const std::string example = kivtest::exampleFontPath();
    if (!fs::exists(example)) GTEST_SKIP() << "no example font";
    const std::string demo = std::string(KIV_SOURCE_DIR) + "/kiv/examples/demo.mid";
    struct Case {
        const char *options;
        size_t bytes;
        uint64_t hash;
    };
    const Case cases[] = {
        {"", 6709352, 0x9fb2a5caa0517ea9ull},
        {"--dry", 6277224, 0x86ac5d98a6dbc6fbull},
        {"--linear-velocity -g 0 --reverb=room --chorus=wide", 6376552, 0x436bf7c2e643e01bull},
        {"--mono --float", 6726760, 0x1d39940443b40eacull},
    };
    effects_ = "";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        const ToolRun r = run("-q --model basic " + std::string(c.options) + " " + example + " " + demo + " " + path("demo.wav"));
        ASSERT_EQ(r.status, 0) << r.err;
        size_t bytes = 0;
        const uint64_t hash = dataHash(path("demo.wav"), &bytes);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(hash, c.hash) << std::hex << hash;
    }
}

TEST_F(KivRender, SustainPedalHoldsNotesUntilReleased) {
    // A note from 0 to 0.25 s; the pedal goes down at 0.125 s and up at 0.75 s.
    kivmidi::TrackWriter t;
    t.note(0, 240, 0, 69, 100);
    t.control(120, 0, 64, 100);
    t.control(720, 0, 64, 0);
    t.endAt(1200);
    // The same note on channel 2 is not held by channel 1's pedal.
    kivmidi::TrackWriter other;
    other.note(0, 240, 1, 81, 100);
    const std::string mid = song("pedal.mid", {t, other});
    ASSERT_EQ(run("-q --float --mono " + font_ + " " + mid + " " + path("out.wav")).status, 0);
    const Sound s = readSound(path("out.wav"));
    // While held, only the pedalled key plays: 441 Hz, not 882 Hz.
    EXPECT_NEAR(cents(zeroCrossingHz(s, 15000, 30000), 441.0), 0.0, 1.0);
    EXPECT_GT(std::fabs(s.at(30000)) + std::fabs(s.at(30025)), 0.05f);
    // Released at frame 33075; 10 ms of release later it is silent.
    float after = 0.0f;
    for (size_t i = 33075 + 441 + 128; i < 40000; ++i) after = std::max(after, std::fabs(s.at(i)));
    EXPECT_EQ(after, 0.0f);

    // Without the pedal the note is silent soon after 0.25 s.
    kivmidi::TrackWriter plain;
    plain.note(0, 240, 0, 69, 100);
    plain.endAt(1200);
    ASSERT_EQ(run("-q --float --mono " + font_ + " " + song("plain.mid", {plain}) + " " + path("plain.wav")).status, 0);
    const Sound p = readSound(path("plain.wav"));
    EXPECT_EQ(p.at(20000), 0.0f);
}

TEST_F(KivRender, ProgramChangePitchBendAndDrumChannel) {
    // Two presets: 0 (the sine at root 69) and 5 (the same, an octave up), and a
    // drum kit at bank 128 preset 0 (two octaves up).
    std::vector<int16_t> wave(2000);
    for (size_t n = 0; n < wave.size(); ++n)
        wave[n] = static_cast<int16_t>(std::lround(16000.0 * std::cos(2.0 * kPi * static_cast<double>(n) / 100.0)));
    sf2::Font font = sf2::simpleFont(wave, true);
    font.samples[0].originalPitch = 69;
    for (auto [bank, number, tune] : {std::tuple<int, int, int>{0, 5, 12}, {128, 0, 24}}) {
        sf2::Instrument inst;
        inst.name = "inst" + std::to_string(number);
        inst.zones.push_back(
            {{sf2::Gen(sf2::coarseTune, tune), sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, 0)}, {}});
        font.addPresetOver(inst, "P" + std::to_string(number), static_cast<uint16_t>(bank),
                           static_cast<uint16_t>(number));
    }
    const std::string fontPath = path("multi.sf2");
    writeBytes(fontPath, sf2::write(font));

    kivmidi::TrackWriter t;
    t.note(0, 400, 0, 69, 100); // 0.00-0.42 s: preset 0, 441 Hz
    t.program(480, 0, 5);
    t.note(480, 400, 0, 69, 100); // 0.50-0.92 s: preset 5, 882 Hz
    t.pitchBend(960, 0, 16383);
    t.note(960, 400, 0, 69, 100); // 1.00-1.42 s: bent up 2 semitones
    t.pitchBend(1440, 0, 8192);
    t.note(1440, 400, 9, 69, 100); // 1.50-1.92 s: drum channel, 1764 Hz
    const std::string mid = song("prog.mid", {t});
    ASSERT_EQ(run("-q --float --mono " + fontPath + " " + mid + " " + path("out.wav")).status, 0);
    const Sound s = readSound(path("out.wav"));
    EXPECT_NEAR(cents(zeroCrossingHz(s, 2000, 16000), 441.0), 0.0, 1.0);
    EXPECT_NEAR(cents(zeroCrossingHz(s, 24000, 38000), 882.0), 0.0, 1.0);
    EXPECT_NEAR(cents(zeroCrossingHz(s, 46000, 60000), 882.0 * std::pow(2.0, 2.0 / 12.0)), 0.0, 1.0);
    EXPECT_NEAR(cents(zeroCrossingHz(s, 68000, 82000), 1764.0), 0.0, 1.0);
}

TEST_F(KivRender, PolyphonyAndMaxVoicesBoundTheVoices) {
    // A chord of four one-voice notes: all sound by default; a bound of 3 or
    // a pool of 2 steals what the chord's later notes need, and says so.
    kivmidi::TrackWriter t;
    for (int k = 0; k < 4; ++k) t.note(0, 480, 0, 60 + k, 100);
    const std::string mid = song("chord.mid", {t});
    struct Case {
        const char *options, *summary;
        bool warns;
    } cases[] = {
        {"", "peak active voices: 4, voices stolen: 0\n", false},
        {"--polyphony 3 ", "peak active voices: 3, voices stolen: 1\n", true},
        {"--max-voices 2 ", "peak active voices: 2, voices stolen: 2\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        ToolRun r = run(std::string(c.options) + font_ + " " + mid + " " + path("a.wav"));
        ASSERT_EQ(r.status, 0);
        EXPECT_NE(r.err.find(c.summary), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("voices were stolen") != std::string::npos, c.warns) << r.err;
    }
    for (const char *bad : {"--polyphony 0 ", "--polyphony 65536 ", "--polyphony many "})
        EXPECT_EQ(run(std::string(bad) + font_ + " " + mid + " " + path("b.wav")).status, 1) << bad;
}

TEST_F(KivRender, VersionHelpAndSummary) {
    ToolRun r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kiv-render " + std::to_string(KIV_VERSION_MAJOR) + "." + std::to_string(KIV_VERSION_MINOR) + "." +
                         std::to_string(KIV_VERSION_PATCH) + "\n");
    r = run("--help");
    EXPECT_EQ(r.status, 0);
    for (const char *word : {"FONT", "SONG", "OUT", "--rate", "--gain", "--mono", "--float", "--max-voices", "--polyphony", "--tail",
                             "--model", "--quiet", "--version"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;

    const std::string mid = song("scale.mid", {scale()});
    r = run(font_ + " " + mid + " " + path("a.wav"));
    ASSERT_EQ(r.status, 0);
    // One summary line; stderr is no terminal here, so no progress bar.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("s of audio in"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("realtime"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    r = run("-q " + font_ + " " + mid + " " + path("b.wav"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

struct BadRun {
    const char *name;
    std::string args;
    std::string message; // in stderr
};

TEST_F(KivRender, BadInputFailsCleanlyAndWritesNothing) {
    const std::string good = song("scale.mid", {scale()});
    std::vector<uint8_t> bytes = kivmidi::writeMidiFile(0, 480, {scale()});
    std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 5);
    writeBytes(path("cut.mid"), cut);
    std::vector<uint8_t> format2 = bytes;
    format2[9] = 2;
    writeBytes(path("format2.mid"), format2);
    writeBytes(path("garbage.sf2"), {'R', 'I', 'F', 'F', 1, 2, 3});
    writeBytes(path("empty.mid"), {});
    writeBytes(path("huge.mid"), {});
    fs::resize_file(path("huge.mid"), 33u << 20);
    kivmidi::TrackWriter endless;
    endless.tempo(0, 0xFFFFFF);
    endless.note(0x0FFFFFFF, 1, 0, 60, 100); // 2^28 quarter notes of 16.8 s
    writeBytes(path("endless.mid"), kivmidi::writeMidiFile(0, 1, {endless}));
    const std::string out = path("out.wav");

    const std::vector<BadRun> cases = {
        {"missing font", path("nope.sf2") + " " + good + " " + out, path("nope.sf2") + ": cannot open"},
        {"font is a directory", dir_ + " " + good + " " + out, dir_ + ": not a regular file"},
        {"broken font", path("garbage.sf2") + " " + good + " " + out, "garbage.sf2: not a usable SoundFont 2 file"},
        {"missing song", font_ + " " + path("nope.mid") + " " + out, "nope.mid: cannot open"},
        {"empty song", font_ + " " + path("empty.mid") + " " + out, "empty.mid: byte 0: not a Standard MIDI File"},
        {"cut song", font_ + " " + path("cut.mid") + " " + out,
         "cut.mid: byte 18: track 1 length " + std::to_string(bytes.size() - 22) + " runs past the end"},
        {"huge song", font_ + " " + path("huge.mid") + " " + out, "huge.mid: file too large"},
        {"endless song", font_ + " " + path("endless.mid") + " " + out,
         "endless.mid: byte 33: the song is longer than 4 hours"},
        {"format 2", font_ + " " + path("format2.mid") + " " + out, "format2.mid: byte 8: format 2"},
        {"unknown output type", font_ + " " + good + " " + path("out.mp3"), "out.mp3: unknown output type '.mp3'"},
        {"float FLAC", "--float " + font_ + " " + good + " " + path("out.flac"), "FLAC holds no float samples"},
        {"unwritable output", font_ + " " + good + " " + path("no/such/dir/out.wav"), "out.wav: cannot write"},
        {"unknown option", "--bogus " + font_ + " " + good + " " + out, "--bogus"},
        {"rate not a number", "-r fast " + font_ + " " + good + " " + out, "fast"},
        {"rate out of range", "-r 100 " + font_ + " " + good + " " + out, "--rate"},
        {"gain not a number", "-g nan " + font_ + " " + good + " " + out, "--gain"},
        {"negative tail", "--tail -1 " + font_ + " " + good + " " + out, "--tail"},
        {"zero voices", "--max-voices 0 " + font_ + " " + good + " " + out, "--max-voices"},
        {"missing argument", font_ + " " + good, "OUT"},
    };
    for (const BadRun &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(path("out.mp3")));
        EXPECT_FALSE(fs::exists(path("out.flac")));
    }

    // A file already at OUT is left alone when the song is bad.
    writeBytes(out, {'k', 'e', 'e', 'p'});
    EXPECT_EQ(run(font_ + " " + path("cut.mid") + " " + out).status, 1);
    EXPECT_EQ(readText(out), "keep");
}

TEST_F(KivRender, WriteFailureRemovesThePartialFile) {
    // Over the file size limit (8 KiB) every write fails with EFBIG.
    const ToolRun r = run("-q " + font_ + " " + song("scale.mid", {scale()}) + " " + path("out.wav"), "ulimit -f 8;");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("out.wav: write error"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out.wav")));
}

TEST_F(KivRender, DemoSongRegeneratesAndRenders) {
    const std::string regenerated = path("demo.mid");
    ASSERT_EQ(std::system((std::string(MAKE_DEMO_SONG_PATH) + " " + regenerated).c_str()), 0);
    const std::string committed = std::string(KIV_SOURCE_DIR) + "/kiv/examples/demo.mid";
    const std::string bytes = readText(regenerated);
    EXPECT_EQ(bytes, readText(committed)) << "kiv/examples/demo.mid is not what make-demo-song writes";

    const std::string example = kivtest::exampleFontPath();
    if (!fs::exists(example)) GTEST_SKIP() << "no example font";
    const ToolRun r = run("-q --float " + example + " " + regenerated + " " + path("demo.wav"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound s = readSound(path("demo.wav"));
    EXPECT_GT(s.frames(), 20u * 44100u);
    EXPECT_LT(s.frames(), 40u * 44100u);
    float peak = 0.0f;
    for (float v : s.samples) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.2f);
    EXPECT_LT(peak, 0.5f); // the default gain leaves the demo headroom
}

namespace {

// Runs a shell command line; its exit status.
int shell(const std::string &line) {
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Files in a folder other than the given ones: what a render left behind.
std::vector<std::string> leftovers(const std::string &dir, const std::vector<std::string> &expected) {
    std::vector<std::string> extra;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
    }
    return extra;
}

// The 50-minute song of one held note: a render of it is still running when
// a test stops it.
std::string writeLongSong(const std::string &path) {
    kivmidi::TrackWriter t;
    t.noteOn(0, 0, 69, 100);
    t.endAt(480 * 2 * 3000);
    writeBytes(path, kivmidi::writeMidiFile(0, 480, {t}));
    return path;
}

} // namespace

TEST_F(KivRender, TheManualPageFormatsCleanlyAndNamesEveryOption) {
    const std::string page = std::string(KIV_SOURCE_DIR) + "/kiv-render/kiv-render.1";
    const std::string text = readText(page);
    for (const char *option : {"\\-\\-rate", "\\-\\-gain", "\\-\\-normalize", "\\-\\-mono", "\\-\\-float",
                               "\\-\\-type", "\\-\\-max-voices", "\\-\\-tail", "\\-\\-max-duration",
                               "\\-\\-linear-velocity", "\\-\\-list-presets", "\\-\\-json", "\\-\\-quiet",
                               "\\-\\-reverb", "\\-\\-chorus", "\\-\\-dry"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
    if (std::system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
    EXPECT_EQ(shell("groff -man -ww -z " + page + " 2>" + path("groff.txt")), 0);
    EXPECT_EQ(readText(path("groff.txt")), "");
}

TEST_F(KivRender, StandardOutputAndPipesGetTheSameFile) {
    const std::string mid = song("scale.mid", {scale()});
    ASSERT_EQ(run("-q " + font_ + " " + mid + " " + path("file.wav")).status, 0);
    const Sound file = readSound(path("file.wav"));
    // "-" through a pipe, read back by libsndfile; the size in the header is right.
    const std::string tool = std::string(KIV_RENDER_PATH) + " " + effects_ + " -q ";
    ASSERT_EQ(shell(tool + font_ + " " + mid + " - | cat > " + path("pipe.wav")), 0);
    const Sound piped = readSound(path("pipe.wav"));
    EXPECT_EQ(piped.samples, file.samples);
    EXPECT_EQ(fs::file_size(path("pipe.wav")), fs::file_size(path("file.wav")));
    // /dev/stdout into a pipe; FLAC by --type; sox reads it.
    ASSERT_EQ(shell(tool + "--type flac " + font_ + " " + mid + " /dev/stdout | sox -t flac - " + path("sox.wav")), 0);
    EXPECT_EQ(readSound(path("sox.wav")).samples, file.samples);
    // A name without an extension needs --type.
    ToolRun r = run("-q " + font_ + " " + mid + " " + path("noext"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--type"), std::string::npos) << r.err;
    ASSERT_EQ(run("-q --type wav " + font_ + " " + mid + " " + path("noext")).status, 0);
    EXPECT_EQ(readSound(path("noext")).samples, file.samples);
    // A reader that goes away is a write error, not a hang.
    EXPECT_EQ(shell(tool + font_ + " " + mid + " - 2>/dev/null | head -c 10 >/dev/null"), 0);
    EXPECT_EQ(leftovers(dir_, {"sine.sf2", "scale.mid", "file.wav", "pipe.wav", "sox.wav", "noext", "stdout.txt",
                               "stderr.txt"}),
              std::vector<std::string>{});
}

TEST_F(KivRender, TheOutputAppearsOnlyWhenCompleteAndSurvivesFailures) {
    const std::string mid = song("scale.mid", {scale()});
    const std::string out = path("out.wav");
    // A finished render replaces the file, with the usual permissions, and leaves no temporary file.
    writeBytes(out, {'o', 'l', 'd'});
    ASSERT_EQ(run("-q " + font_ + " " + mid + " " + out).status, 0);
    EXPECT_GT(readSound(out).frames(), 90000u);
    EXPECT_NE(fs::status(out).permissions() & fs::perms::others_read, fs::perms::none);
    EXPECT_EQ(leftovers(dir_, {"sine.sf2", "scale.mid", "out.wav", "stdout.txt", "stderr.txt"}),
              std::vector<std::string>{});

    // A bad song and a failed write leave the old file as it was.
    writeBytes(out, {'k', 'e', 'e', 'p'});
    writeBytes(path("bad.mid"), {'M', 'T', 'h', 'd'});
    EXPECT_EQ(run("-q " + font_ + " " + path("bad.mid") + " " + out).status, 1);
    EXPECT_EQ(readText(out), "keep");
    EXPECT_EQ(run("-q " + font_ + " " + mid + " " + out, "ulimit -f 8;").status, 1);
    EXPECT_EQ(readText(out), "keep");

    // SIGINT and SIGTERM in the middle of a long render: the old file stays,
    // the temporary file goes.
    const std::string longSong = writeLongSong(path("long.mid"));
    for (const char *signal : {"INT", "TERM"}) {
        SCOPED_TRACE(signal);
        const std::string line = std::string(KIV_RENDER_PATH) + " -q " + font_ + " " + longSong + " " + out + " 2>" +
                                 path("stderr.txt") + " & pid=$!; sleep 0.5; kill -" + signal +
                                 " $pid; wait $pid; echo $? > " + path("stdout.txt");
        shell(line);
        EXPECT_NE(readText(path("stderr.txt")).find("kiv-render: interrupted"), std::string::npos);
        EXPECT_EQ(readText(path("stdout.txt")), std::string(signal[0] == 'I' ? "130" : "143") + "\n");
        EXPECT_EQ(readText(out), "keep");
        EXPECT_EQ(leftovers(dir_, {"sine.sf2", "scale.mid", "out.wav", "bad.mid", "long.mid", "stdout.txt",
                                   "stderr.txt"}),
                  std::vector<std::string>{});
    }
}

TEST_F(KivRender, EverySignalThatEndsTheRenderRemovesTheTemporaryFile) {
    const std::string out = path("out.wav");
    const std::string longSong = writeLongSong(path("long.mid"));
    const std::vector<std::string> files = {"sine.sf2", "long.mid", "out.wav", "stderr.txt", "status.txt",
                                            "listing.txt"};
    // The render in the background behind a prefix; once its temporary file
    // (a hidden one) is in the output's folder, or after 5 s, the signals go
    // to it 0.3 s apart, the folder listed before each.
    struct Case {
        const char *name;
        std::string prefix;
        std::vector<int> signals;
        int status; // as the shell sees it
        bool interrupted; // says so on stderr
    };
    // Every signal whose default action ends the process ends the render as
    // SIGINT does: 128 + the signal's number. SIGQUIT too, which the shell
    // ignores in a job it starts in the background.
    std::vector<Case> cases;
    for (auto [name, signal] : std::vector<std::pair<const char *, int>>{
             {"HUP", SIGHUP}, {"QUIT", SIGQUIT}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"ALRM", SIGALRM},
             {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"XCPU", SIGXCPU},
#ifdef SIGPWR
             {"PWR", SIGPWR},
#endif
#ifdef SIGRTMIN
             {"RTMIN", SIGRTMIN}, {"RTMAX", SIGRTMAX},
#endif
         })
        cases.push_back({name, "", {signal}, 128 + signal, true});
    // A crash signal still ends the process by that signal: 128 + 6.
    cases.push_back({"ABRT", "ulimit -c 0;", {SIGABRT}, 134, false});
    // Under nohup SIGHUP stays ignored: the render goes on until SIGTERM.
    cases.push_back({"HUP under nohup, then TERM", "nohup", {SIGHUP, SIGTERM}, 143, true});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(out, {'k', 'e', 'e', 'p'});
        std::string line = "cd " + dir_ + "; " + c.prefix + " " + KIV_RENDER_PATH + " -q " + font_ + " " + longSong +
                           " " + out + " >/dev/null 2>stderr.txt & pid=$!; i=0; while [ $i -lt 100 ] && " +
                           "[ -z \"$(ls -A | grep '^\\.')\" ]; do sleep 0.05; i=$((i + 1)); done";
        for (size_t i = 0; i < c.signals.size(); ++i)
            line += std::string(i ? "; sleep 0.3" : "") + "; ls -A > listing.txt; kill -" +
                    std::to_string(c.signals[i]) + " $pid";
        shell(line + "; wait $pid; echo $? > status.txt");
        EXPECT_EQ(std::atoi(readText(path("status.txt")).c_str()), c.status);
        // The temporary file was there before the last signal, and is gone.
        EXPECT_NE(("\n" + readText(path("listing.txt"))).find("\n."), std::string::npos);
        EXPECT_EQ(readText(path("stderr.txt")).find("kiv-render: interrupted") != std::string::npos, c.interrupted);
        EXPECT_TRUE(readText(out) == "keep") << "the old output was replaced";
        const std::vector<std::string> left = leftovers(dir_, files);
        EXPECT_EQ(left, std::vector<std::string>{});
        for (const std::string &name : left) fs::remove(path(name));
    }
}

TEST_F(KivRender, OutputNamesUpToTheLongestTheFolderAllows) {
    const std::string mid = song("scale.mid", {scale()});
    const long longest = pathconf(dir_.c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 16);
    // A name of `length` bytes ending in .wav.
    auto named = [](long length) { return std::string(static_cast<size_t>(length) - 4, 'n') + ".wav"; };
    // The longest name, one a few bytes shorter, and the longest again, over
    // the file the first render left there.
    for (const long length : {longest, longest - 7, longest}) {
        SCOPED_TRACE(length);
        const ToolRun r = run("-q " + font_ + " " + mid + " " + path(named(length)));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_GT(readSound(path(named(length))).frames(), 90000u);
        if (length != longest) fs::remove(path(named(length)));
    }
    // One byte more is no name the folder can hold: refused before the render.
    const ToolRun r = run("-q " + font_ + " " + mid + " " + path(named(longest + 1)));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write: File name too long"), std::string::npos) << r.err;
    EXPECT_EQ(leftovers(dir_, {"sine.sf2", "scale.mid", named(longest), "stdout.txt", "stderr.txt"}),
              std::vector<std::string>{});
}

TEST_F(KivRender, RefusesAnOutputThatIsOneOfItsInputs) {
    // The song or the font as the output, by any path to the same file: a
    // reason on stderr, status 1, and both inputs and the links as they were.
    const std::string mid = song("scale.mid", {scale()});
    const std::string songBytes = readText(mid), fontBytes = readText(font_);
    fs::create_directory(path("sub"));
    fs::create_hard_link(font_, path("sub/font.wav"));
    fs::create_symlink(mid, path("song.wav"));
    const std::string tool = std::string(KIV_RENDER_PATH) + " " + effects_ + " ";
    struct Case {
        const char *name;
        std::string line; // after the tool
        std::string message;
    };
    const Case cases[] = {
        {"the song", "--type wav " + font_ + " " + mid + " " + mid, mid + ": is the same file as the song " + mid},
        {"the font", "--type wav " + font_ + " " + mid + " " + font_,
         font_ + ": is the same file as the font " + font_},
        {"the song by another path", "--type wav " + font_ + " " + mid + " " + path("sub/../scale.mid"),
         path("sub/../scale.mid") + ": is the same file as the song " + mid},
        {"a hard link to the font", font_ + " " + mid + " " + path("sub/font.wav"),
         path("sub/font.wav") + ": is the same file as the font " + font_},
        {"a symbolic link to the song", font_ + " " + mid + " " + path("song.wav"),
         path("song.wav") + ": is the same file as the song " + mid},
        {"standard output appended to the song", font_ + " " + mid + " - >>" + mid,
         "standard output: is the same file as the song " + mid},
        {"/dev/stdout appended to the font", "--type wav " + font_ + " " + mid + " /dev/stdout >>" + font_,
         "/dev/stdout: is the same file as the font " + font_},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shell(tool + c.line + " 2>" + path("stderr.txt")), 1);
        EXPECT_NE(readText(path("stderr.txt")).find("kiv-render: " + c.message + "; "), std::string::npos)
            << readText(path("stderr.txt"));
        EXPECT_TRUE(readText(mid) == songBytes) << "the song was overwritten";
        EXPECT_TRUE(readText(font_) == fontBytes) << "the font was overwritten";
        EXPECT_TRUE(fs::is_symlink(path("song.wav")));
        EXPECT_EQ(leftovers(dir_, {"sine.sf2", "scale.mid", "sub", "song.wav", "stderr.txt"}),
                  std::vector<std::string>{});
    }
}

TEST_F(KivRender, ListsPresetsAndWarnsOfMissingPrograms) {
    sf2::Font font = sf2::simpleFont(std::vector<int16_t>(200, 1000), true);
    sf2::Instrument inst;
    inst.name = "inst";
    inst.zones.push_back({{sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, 0)}, {}});
    font.addPresetOver(inst, "Caf\xE9 \"Kit\"", 128, 0);
    font.addPresetOver(inst, "Organ", 0, 16);
    const std::string fontPath = path("list.sf2");
    writeBytes(fontPath, sf2::write(font));
    ToolRun r = run("--list-presets " + fontPath);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "000:000 Test\n000:016 Organ\n128:000 Caf\xE9 \"Kit\"\n");
    r = run("--list-presets --json " + fontPath);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[\n  {\"bank\": 0, \"program\": 0, \"name\": \"Test\"},\n"
                     "  {\"bank\": 0, \"program\": 16, \"name\": \"Organ\"},\n"
                     "  {\"bank\": 128, \"program\": 0, \"name\": \"Caf\\u00e9 \\\"Kit\\\"\"}\n]\n");
    EXPECT_EQ(run("--list-presets " + path("nope.sf2")).status, 1);

    // Program 16 is there; 5 is not, nor is bank 2's 16 (bank 0's plays), nor kit 25.
    kivmidi::TrackWriter t;
    t.program(0, 0, 16);
    t.program(0, 1, 5);
    t.control(0, 2, 0, 2);
    t.program(0, 2, 16);
    t.program(10, 1, 5); // said once
    t.program(0, 9, 25);
    t.note(20, 100, 0, 60, 100);
    r = run(fontPath + " " + song("programs.mid", {t}) + " " + path("out.wav"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("program 16 in bank 0"), std::string::npos) << r.err;
    const std::vector<std::string> warnings = {
        "kiv-render: warning: channel 2: the font has no program 5 in bank 0; playing 000:000 Test instead\n",
        "kiv-render: warning: channel 3: the font has no program 16 in bank 2; playing 000:016 Organ instead\n",
        "kiv-render: warning: channel 10: the font has no program 25 in bank 128; playing 128:000 Caf",
    };
    for (const std::string &w : warnings) EXPECT_NE(r.err.find(w), std::string::npos) << w << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
    EXPECT_EQ(run("-q " + fontPath + " " + path("programs.mid") + " " + path("out.wav")).err, "");
}

TEST_F(KivRender, HeadroomSummaryNormalizeAndLimits) {
    const std::string mid = song("scale.mid", {scale()});
    auto peakOf = [](const Sound &s) {
        float peak = 0.0f;
        for (float v : s.samples) peak = std::max(peak, std::fabs(v));
        return peak;
    };
    auto summaryDb = [](const std::string &err) {
        const size_t at = err.find("peak ");
        return at == std::string::npos ? 999.0 : std::atof(err.c_str() + at + 5);
    };
    // The summary gives the peak of what was written, in dBFS.
    ToolRun r = run("--float " + font_ + " " + mid + " " + path("a.wav"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound plain = readSound(path("a.wav"));
    EXPECT_NEAR(summaryDb(r.err), 20.0 * std::log10(peakOf(plain)), 0.051) << r.err;
    EXPECT_LT(peakOf(plain), 0.5f); // the default gain leaves headroom
    EXPECT_NE(r.err.find("dBFS, 0 samples clipped"), std::string::npos) << r.err;
    // Too much gain clips, and the summary counts the 16-bit samples that clipped.
    ASSERT_EQ(run("-q --float -g 20 " + font_ + " " + mid + " " + path("loud.wav")).status, 0);
    const Sound loud = readSound(path("loud.wav"));
    size_t over = 0;
    for (float v : loud.samples) over += std::fabs(v) > 1.0f;
    ASSERT_GT(over, 0u);
    r = run("-g 20 " + font_ + " " + mid + " " + path("b.wav"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(", " + std::to_string(over) + " samples clipped"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("warning: " + std::to_string(over) + " samples clipped; lower the gain"), std::string::npos)
        << r.err;
    // --normalize: the same render scaled to a peak of -1 dBFS.
    ASSERT_EQ(run("-q --float --normalize -g 20 " + font_ + " " + mid + " " + path("n.wav")).status, 0);
    const Sound normal = readSound(path("n.wav"));
    ASSERT_EQ(normal.samples.size(), loud.samples.size());
    const float scale = static_cast<float>(std::pow(10.0, -1.0 / 20.0) / static_cast<double>(peakOf(loud)));
    for (size_t i = 0; i < normal.samples.size(); ++i) ASSERT_EQ(normal.samples[i], loud.samples[i] * scale) << i;
    EXPECT_NEAR(20.0 * std::log10(peakOf(normal)), -1.0, 1e-4);
    // -g=-6 reads as -g -6 (the default); a fractional rate is refused with a reason.
    ASSERT_EQ(run("-q --float -g=-6 " + font_ + " " + mid + " " + path("c.wav")).status, 0);
    EXPECT_EQ(readSound(path("c.wav")).samples, plain.samples);
    r = run("-r 44100.5 " + font_ + " " + mid + " " + path("d.wav"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--rate: 44100.5 is not a whole number"), std::string::npos) << r.err;
    // A tiny file that asks for hours is refused before anything is written.
    kivmidi::TrackWriter t;
    t.endAt(480 * 2 * 3700);
    r = run(font_ + " " + song("hours.mid", {t}) + " " + path("e.wav"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("hours.mid: the song lasts 3700 s, longer than --max-duration 3600 s"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(path("e.wav")));
    r = run("--max-duration 1 " + font_ + " " + mid + " " + path("e.wav"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--max-duration 1 s"), std::string::npos) << r.err;
}

// ---- Side by side with FluidSynth -----------------------------------------

namespace {

// Loudness in 1 ms steps (the mean of |left + right|).
std::vector<double> envelope(const Sound &s) {
    const size_t step = static_cast<size_t>(s.rate) / 1000;
    std::vector<double> env;
    for (size_t start = 0; start + step <= s.frames(); start += step) {
        double sum = 0.0;
        for (size_t i = start; i < start + step; ++i) {
            double v = 0.0;
            for (int c = 0; c < s.channels; ++c) v += s.at(i, c);
            sum += std::fabs(v);
        }
        env.push_back(sum / static_cast<double>(step));
    }
    return env;
}

// The onset near an expected time, in ms: where the loudness first rises the
// given share of the way (halfway unless told) from what it was 20 ms before
// to its peak over the next 150 ms.
double onsetMs(const std::vector<double> &env, size_t expectedMs, double share = 0.5) {
    const size_t from = expectedMs - 20, to = std::min(env.size(), expectedMs + 150);
    double peak = 0.0;
    for (size_t i = from; i < to; ++i) peak = std::max(peak, env[i]);
    const double base = env[from];
    for (size_t i = from; i < to; ++i)
        if (env[i] > base + share * (peak - base)) return static_cast<double>(i);
    return -1.0;
}

// The strongest frequency within 60 cents of nominal, by a Hann-windowed DFT
// scanned in 1-cent steps and refined by a parabola through the top three.
double fundamentalHz(const Sound &s, size_t from, size_t count, double nominal) {
    std::vector<double> x(count);
    for (size_t i = 0; i < count; ++i) {
        double v = 0.0;
        for (int c = 0; c < s.channels; ++c) v += s.at(from + i, c);
        x[i] = v * (0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(count - 1)));
    }
    std::vector<double> power;
    for (int c = -60; c <= 60; ++c) {
        const double w = 2.0 * kPi * nominal * std::pow(2.0, c / 1200.0) / s.rate;
        double re = 0.0, im = 0.0;
        for (size_t i = 0; i < count; ++i) {
            re += x[i] * std::cos(w * static_cast<double>(i));
            im -= x[i] * std::sin(w * static_cast<double>(i));
        }
        power.push_back(re * re + im * im);
    }
    size_t best = 1;
    for (size_t i = 1; i + 1 < power.size(); ++i)
        if (power[i] > power[best]) best = i;
    const double a = power[best - 1], b = power[best], c = power[best + 1];
    const double shift = (a - c) / (2.0 * (a - 2.0 * b + c));
    return nominal * std::pow(2.0, (static_cast<double>(best) - 60.0 + shift) / 1200.0);
}

struct ScaleNote {
    int key;
    size_t ms; // the note-on's time
};

// Each note of kiv's rendering against FluidSynth's: the onset (where the
// loudness rises the given share of the way to its peak) within 5 ms of
// FluidSynth's and at most 30 ms after the note's time, the fundamental
// within 5 cents.
void expectLikeFluidSynth(const Sound &k, const Sound &f, const std::vector<ScaleNote> &notes, double share) {
    const size_t lastMs = notes.back().ms + 500;
    ASSERT_GT(k.frames(), lastMs * 44100 / 1000);
    ASSERT_GT(f.frames(), lastMs * 44100 / 1000);
    const std::vector<double> ek = envelope(k), ef = envelope(f);
    for (const ScaleNote &n : notes) {
        SCOPED_TRACE(n.key);
        const double ok = onsetMs(ek, n.ms, share), of = onsetMs(ef, n.ms, share);
        EXPECT_GE(ok, static_cast<double>(n.ms));
        EXPECT_LE(ok, static_cast<double>(n.ms) + 30.0);
        EXPECT_NEAR(ok, of, 5.0);
        const double nominal = 440.0 * std::pow(2.0, (n.key - 69) / 12.0);
        const size_t from = (n.ms + 50) * 44100 / 1000;
        const double hk = fundamentalHz(k, from, 44100 * 3 / 10, nominal);
        const double hf = fundamentalHz(f, from, 44100 * 3 / 10, nominal);
        EXPECT_NEAR(cents(hk, hf), 0.0, 5.0) << hk << " Hz against " << hf << " Hz";
        std::printf(
            "key %d: onset %.0f ms (fluidsynth %.0f ms), fundamental %.2f Hz (fluidsynth %.2f Hz, %+.2f cents)\n",
            n.key, ok, of, hk, hf, cents(hk, hf));
    }
}

} // namespace

// Piano notes of FluidR3_GM, one a second from 0.3 s, each held half a second,
// rendered by kiv-render and by FluidSynth.
class KivRenderBesideFluidSynth : public KivRender {
protected:
    void SetUp() override {
        KivRender::SetUp();
        fluidFont_ = kivtest::fluidR3Path();
        if (fluidFont_.empty()) GTEST_SKIP() << "FluidR3_GM.sf2 is not installed";
        if (std::system("command -v fluidsynth >/dev/null 2>&1") != 0) GTEST_SKIP() << "fluidsynth is not installed";
    }
    // Notes as key and velocity; fills the kiv and the FluidSynth render.
    void renderPiano(const std::vector<std::pair<int, int>> &notes, Sound &k, Sound &f) {
        renderPiano(fluidFont_, notes, 960, 480, k, f);
    }
    // The same through any font, the notes `spacing` ticks apart (960 a
    // second) from 0.3 s, each held `hold` ticks.
    void renderPiano(const std::string &font, const std::vector<std::pair<int, int>> &notes, uint64_t spacing,
                     uint64_t hold, Sound &k, Sound &f) {
        kivmidi::TrackWriter t;
        t.program(0, 0, 0);
        for (size_t i = 0; i < notes.size(); ++i)
            t.note(288 + static_cast<uint64_t>(i) * spacing, hold, 0, notes[i].first, notes[i].second);
        t.endAt(notes.size() * spacing + 288);
        const std::string mid = song("piano.mid", {t});
        ASSERT_EQ(run("-q " + font + " " + mid + " " + path("kiv.wav")).status, 0);
        const std::string fluid = "fluidsynth -ni -q -F " + path("fluid.wav") + " -r 44100 -R 0 -C 0 " + font + " " +
                                  mid + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(fluid.c_str()), 0);
        k = readSound(path("kiv.wav"));
        f = readSound(path("fluid.wav"));
    }
    std::string fluidFont_;
};

TEST_F(KivRenderBesideFluidSynth, OnsetsAndPitchOfAScale) {
    Sound k, f;
    renderPiano({{48, 100}, {55, 100}, {60, 100}, {64, 100}, {69, 100}}, k, f);
    std::vector<ScaleNote> notes;
    for (int key : {48, 55, 60, 64, 69}) notes.push_back({key, 300 + 1000 * notes.size()});
    // The halfway point of the piano's attack comes a little after the note's time.
    expectLikeFluidSynth(k, f, notes, 0.5);
}

// An SF3 font (Ogg Vorbis samples): a chromatic piano octave through
// MuseScore_General_Lite.sf3, keys 60 to 72 one every 0.7 s, each held 0.4 s.
TEST_F(KivRenderBesideFluidSynth, OnsetsAndPitchOfAChromaticScaleOfAnSf3Font) {
#if !KIV_TEST_WITH_SF3
    GTEST_SKIP() << "built without SF3 support";
#endif
    const std::string sf3 = kivtest::museScoreLitePath();
    if (sf3.empty()) GTEST_SKIP() << "MuseScore_General_Lite.sf3 is not installed";
    std::vector<std::pair<int, int>> keys;
    std::vector<ScaleNote> notes;
    for (int i = 0; i < 13; ++i) {
        keys.push_back({60 + i, 100});
        notes.push_back({60 + i, 300 + 700 * static_cast<size_t>(i)});
    }
    Sound k, f;
    renderPiano(sf3, keys, 672, 384, k, f);
    // Where the note starts to sound: the halfway point of these piano
    // attacks depends on level details (FluidSynth's default velocity
    // modulators, which kiv does not apply).
    expectLikeFluidSynth(k, f, notes, 0.1);
}

TEST_F(KivRenderBesideFluidSynth, VelocityResponse) {
    // Middle C at velocities 127, 64 and 16.
    const int velocities[3] = {127, 64, 16};
    Sound k, f;
    renderPiano({{60, 127}, {60, 64}, {60, 16}}, k, f);
    // The level of each note from 20 to 300 ms after its onset, in dB.
    auto levelDb = [](const Sound &s, int note) {
        const size_t from = (300 + 1000 * static_cast<size_t>(note) + 20) * 44100 / 1000;
        const size_t to = from + 280 * 44100 / 1000;
        double sum = 0.0;
        for (size_t i = from; i < to && i < s.frames(); ++i)
            for (int c = 0; c < s.channels; ++c) sum += static_cast<double>(s.at(i, c)) * s.at(i, c);
        return 10.0 * std::log10(sum / static_cast<double>(to - from));
    };
    for (int i = 1; i < 3; ++i) {
        SCOPED_TRACE(velocities[i]);
        const double kivDrop = levelDb(k, i) - levelDb(k, 0), fluidDrop = levelDb(f, i) - levelDb(f, 0);
        EXPECT_NEAR(kivDrop, fluidDrop, 3.0);
        std::printf("velocity %d: %.1f dB below velocity 127 (fluidsynth %.1f dB)\n", velocities[i], -kivDrop,
                    -fluidDrop);
    }
}
