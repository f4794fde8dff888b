// kiv-render: plays a Standard MIDI File through a SoundFont into a WAV or FLAC file.
#include "effects_options.h"
#include "kiv/kiv.h"
#include "kiv/kiv_midi.h"

#include <CLI/CLI.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

#define KIV_STR2(x) #x
#define KIV_STR(x) KIV_STR2(x)
const char *const kVersionText =
    "kiv-render " KIV_STR(KIV_VERSION_MAJOR) "." KIV_STR(KIV_VERSION_MINOR) "." KIV_STR(KIV_VERSION_PATCH);

// The longest single render call.
constexpr int32_t kBlockFrames = 4096;

// Set by SIGINT and SIGTERM: the render stops and the partial file is removed.
volatile std::sig_atomic_t gInterrupted = 0;
extern "C" void onInterrupt(int) { gInterrupted = 1; }

struct Failure {
    std::string message;
};

[[noreturn]] void fail(const std::string &message) { throw Failure{message}; }

std::string lowerExtension(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot);
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool pathExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A one-line progress bar on stderr, redrawn at most ten times a second.
class Progress {
public:
    explicit Progress(bool enabled) : enabled_(enabled), start_(Clock::now()), last_(start_) {}
    void update(uint64_t frame, uint64_t songFrames, uint32_t rate) {
        if (!enabled_) return;
        const Clock::time_point now = Clock::now();
        if (now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        const double fraction = songFrames == 0 ? 1.0 : std::min(1.0, static_cast<double>(frame) / songFrames);
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        const double speed = elapsed > 0.0 ? static_cast<double>(frame) / rate / elapsed : 0.0;
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(fraction * kWidth);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(kWidth - filled), '-');
        std::fprintf(stderr, "\r[%s] %3d%%  %.1fx realtime", bar.c_str(), static_cast<int>(fraction * 100.0), speed);
        std::fflush(stderr);
        drawn_ = true;
    }
    void clear() {
        if (drawn_) std::fprintf(stderr, "\r\033[K");
        drawn_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    bool enabled_;
    bool drawn_ = false;
    Clock::time_point start_;
    Clock::time_point last_;
};

struct Options {
    std::string fontPath;
    std::string songPath;
    std::string outPath;
    uint32_t rate = 44100;
    double gainDB = 0.0;
    bool mono = false;
    bool asFloat = false;
    int maxVoices = 0;
    double tailSeconds = 10.0;
    bool quiet = false;
    kivrender::EffectOptions effects;
};

int run(const Options &opt) {
    // The range checks let a NaN through.
    if (!std::isfinite(opt.gainDB)) fail("--gain: not a number");
    if (!std::isfinite(opt.tailSeconds)) fail("--tail: not a number");
    const std::string ext = lowerExtension(opt.outPath);
    int format;
    if (ext == ".wav") {
        format = SF_FORMAT_WAV | (opt.asFloat ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    } else if (ext == ".flac") {
        if (opt.asFloat) fail(opt.outPath + ": FLAC holds no float samples; use a .wav file with --float");
        format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    } else {
        fail(opt.outPath + ": unknown output type '" + ext + "'; the name must end in .wav or .flac");
    }

    // The song and the font must both be good before the output file is touched.
    kiv_midi_error error;
    struct SongFree {
        kiv_midi_song *s;
        ~SongFree() { kiv_midi_song_free(s); }
    } song{kiv_midi_song_load_file(opt.songPath.c_str(), &error)};
    if (!song.s) fail(opt.songPath + ": " + error.message);
    {
        FILE *probe = std::fopen(opt.fontPath.c_str(), "rb");
        if (!probe) fail(opt.fontPath + ": cannot open: " + std::strerror(errno));
        struct stat st;
        const bool regular = fstat(fileno(probe), &st) == 0 && S_ISREG(st.st_mode);
        std::fclose(probe);
        if (!regular) fail(opt.fontPath + ": not a regular file");
    }
    struct FontCloser {
        kiv *f;
        ~FontCloser() { kiv_close(f); }
    } font{kiv_load_filename(opt.fontPath.c_str())};
    if (!font.f) fail(opt.fontPath + ": not a usable SoundFont 2 file");
    if (kiv_get_presetcount(font.f) <= 0) fail(opt.fontPath + ": the font holds no presets");

    const int channels = opt.mono ? 1 : 2;
    // Past 4 GiB a WAV file needs the RF64 layout; smaller files stay plain WAV.
    const double longest =
        (kiv_midi_song_length(song.s) + opt.tailSeconds) * opt.rate * channels * (opt.asFloat ? 4.0 : 2.0);
    if (ext == ".wav" && longest > 4.0e9) format = (format & ~SF_FORMAT_TYPEMASK) | SF_FORMAT_RF64;

    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = static_cast<int>(opt.rate);
    info.channels = channels;
    info.format = format;
    const bool existed = pathExists(opt.outPath);
    // Until the whole song is written, any way out of here removes the file.
    struct OutputFile {
        SNDFILE *sf;
        const std::string &path;
        bool done = false;
        ~OutputFile() {
            if (done) return;
            if (sf) sf_close(sf);
            std::remove(path.c_str());
        }
    };
    SNDFILE *opened = sf_open(opt.outPath.c_str(), SFM_WRITE, &info);
    if (!opened) {
        const std::string why = sf_strerror(nullptr);
        if (!existed) std::remove(opt.outPath.c_str());
        fail(opt.outPath + ": cannot write: " + why);
    }
    OutputFile out{opened, opt.outPath};
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    if (ext == ".flac") {
        double level = 5.0 / 8.0; // libsndfile's scale for FLAC compression level 5
        sf_command(out.sf, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }

    struct PlayerFree {
        kiv_midi_player *p;
        ~PlayerFree() { kiv_midi_player_destroy(p); }
    } player{kiv_midi_player_create(font.f, static_cast<int32_t>(opt.rate), opt.mono ? KIV_MONO : KIV_STEREO_INTERLEAVED)};
    if (!player.p) fail("out of memory");
    if (opt.maxVoices > 0) kiv_set_max_voices(font.f, opt.maxVoices);
    kiv_midi_player_set_gain(player.p, static_cast<float>(opt.gainDB));
    kiv_midi_player_set_tail(player.p, opt.tailSeconds);
    // Declared after the player, so the player is destroyed first.
    const kivrender::EffectsPtr effects = kivrender::attachEffects(player.p, opt.effects);
    if (!kiv_midi_player_set_song(player.p, song.s)) fail("out of memory");

    std::vector<float> floats(opt.asFloat ? static_cast<size_t>(kBlockFrames) * channels : 0);
    std::vector<int16_t> shorts(opt.asFloat ? 0 : static_cast<size_t>(kBlockFrames) * channels);
    Progress progress(!opt.quiet && isatty(STDERR_FILENO));
    const uint64_t songFrames = kiv_midi_player_length_frame(player.p);
    uint64_t frames = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!kiv_midi_player_finished(player.p)) {
        if (gInterrupted) break;
        sf_count_t n, written;
        if (opt.asFloat) {
            n = kiv_midi_player_render_float(player.p, floats.data(), kBlockFrames);
            written = sf_writef_float(out.sf, floats.data(), n);
        } else {
            n = kiv_midi_player_render_short(player.p, shorts.data(), kBlockFrames);
            written = sf_writef_short(out.sf, shorts.data(), n);
        }
        if (written != n) {
            progress.clear();
            fail(opt.outPath + ": write error: " + sf_strerror(out.sf));
        }
        frames += static_cast<uint64_t>(n);
        progress.update(frames, songFrames, opt.rate);
    }
    progress.clear();
    if (gInterrupted) fail(opt.outPath + ": interrupted");
    const int closeError = sf_close(out.sf);
    out.sf = nullptr;
    if (closeError != 0) fail(opt.outPath + ": write error: " + sf_error_number(closeError));
    out.done = true;
    const double renderSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!opt.quiet) {
        const double audioSeconds = static_cast<double>(frames) / opt.rate;
        std::fprintf(stderr, "kiv-render: %.2f s of audio in %.2f s (%.1fx realtime), peak active voices: %d\n",
                     audioSeconds, renderSeconds, renderSeconds > 0.0 ? audioSeconds / renderSeconds : 0.0,
                     kiv_midi_player_peak_voices(player.p));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Over a file size limit a write must fail with EFBIG, not end the process.
    std::signal(SIGXFSZ, SIG_IGN);

    Options opt;
    CLI::App app{"Plays a Standard MIDI File through a SoundFont 2 font into a sound file.\n"
                 "The output type follows OUT's extension: .wav (16-bit, or 32-bit float with --float) or .flac.",
                 "kiv-render"};
    app.set_version_flag("--version", kVersionText, "Print the version and exit");
    app.add_option("FONT", opt.fontPath, "SoundFont 2 file (.sf2)")->required();
    app.add_option("SONG", opt.songPath, "Standard MIDI File (format 0 or 1)")->required();
    app.add_option("OUT", opt.outPath, "Output file, .wav or .flac")->required();
    app.add_option("-r,--rate", opt.rate, "Sample rate in Hz")
        ->check(CLI::Number)
        ->check(CLI::Range(8000u, 384000u))
        ->option_text("HZ (8000-384000; default 44100)");
    app.add_option("-g,--gain", opt.gainDB, "Gain in dB")
        ->check(CLI::Number)
        ->check(CLI::Range(-120.0, 60.0))
        ->option_text("DB (default 0)");
    app.add_flag("--mono", opt.mono, "Render one channel instead of stereo");
    app.add_flag("--float", opt.asFloat, "Write 32-bit float samples (WAV only)");
    app.add_option("--max-voices", opt.maxVoices, "Fix the voice pool at N voices (default: it grows as needed)")
        ->check(CLI::Number)
        ->check(CLI::Range(1, 65536))
        ->option_text("N");
    app.add_option("--tail", opt.tailSeconds, "After the song's end, render until no voice or effect tail sounds, at most this long")
        ->check(CLI::Number)
        ->check(CLI::Range(0.0, 3600.0))
        ->option_text("SECONDS (default 10)");
    kivrender::addEffectOptions(app, opt.effects);
    app.add_flag("-q,--quiet", opt.quiet, "Print nothing but errors");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "kiv-render: %s\nRun 'kiv-render --help' for usage.\n", e.what());
        return 1;
    }

    try {
        return run(opt);
    } catch (const Failure &f) {
        std::fprintf(stderr, "kiv-render: %s\n", f.message.c_str());
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "kiv-render: out of memory\n");
    }
    return 1;
}
