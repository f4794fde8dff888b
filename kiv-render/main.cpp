// kiv-render: plays a Standard MIDI File through a SoundFont into a WAV or FLAC file.
#include "kiv/kiv.h"
#include "midi_file.h"
#include "render.h"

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

// No MIDI file of any real song comes near this; it bounds the event lists
// (about 40 bytes per event of the file) to well under a gigabyte.
constexpr long long kMaxMidiBytes = 32LL * 1024 * 1024;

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

// Reads a whole regular file; a clear message names it on any failure.
std::vector<uint8_t> readFile(const std::string &path, long long maxBytes) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) fail(path + ": cannot open: " + std::strerror(errno));
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(file);
        fail(path + ": not a regular file");
    }
    if (st.st_size > maxBytes) {
        std::fclose(file);
        fail(path + ": file too large (" + std::to_string(static_cast<long long>(st.st_size)) + " bytes)");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    const size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
    const bool bad = std::ferror(file) != 0;
    std::fclose(file);
    if (bad || got != bytes.size()) fail(path + ": read error");
    return bytes;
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
    kivmidi::MidiSong song;
    {
        const std::vector<uint8_t> bytes = readFile(opt.songPath, kMaxMidiBytes);
        try {
            song = kivmidi::mergeTracks(kivmidi::parseMidiFile(bytes), opt.rate);
        } catch (const kivmidi::MidiFileError &e) {
            fail(opt.songPath + ": byte " + std::to_string(e.offset()) + ": " + e.what());
        }
    }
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
        (static_cast<double>(song.endFrame) + opt.tailSeconds * opt.rate) * channels * (opt.asFloat ? 4.0 : 2.0);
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

    kivrender::RenderSettings settings;
    settings.sampleRate = opt.rate;
    settings.mono = opt.mono;
    settings.gainDB = static_cast<float>(opt.gainDB);
    settings.maxVoices = opt.maxVoices;
    settings.tailSeconds = opt.tailSeconds;
    settings.format = opt.asFloat ? kivrender::SampleFormat::Float32 : kivrender::SampleFormat::Int16;

    std::string writeError;
    auto sink = [&](const void *samples, uint64_t frames) {
        if (gInterrupted) {
            writeError = "interrupted";
            return false;
        }
        const sf_count_t n = static_cast<sf_count_t>(frames);
        const sf_count_t written = opt.asFloat ? sf_writef_float(out.sf, static_cast<const float *>(samples), n)
                                               : sf_writef_short(out.sf, static_cast<const short *>(samples), n);
        if (written != n) {
            writeError = sf_strerror(out.sf);
            return false;
        }
        return true;
    };
    Progress progress(!opt.quiet && isatty(STDERR_FILENO));
    auto onProgress = [&](uint64_t frame, uint64_t songFrames) { progress.update(frame, songFrames, opt.rate); };

    kivrender::RenderStats stats;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = kivrender::renderSong(font.f, song, settings, sink, stats, onProgress);
    progress.clear();
    if (!ok) fail(opt.outPath + (gInterrupted ? ": interrupted" : ": write error: " + writeError));
    const int closeError = sf_close(out.sf);
    out.sf = nullptr;
    if (closeError != 0) fail(opt.outPath + ": write error: " + sf_error_number(closeError));
    out.done = true;
    const double renderSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!opt.quiet) {
        const double audioSeconds = static_cast<double>(stats.frames) / opt.rate;
        std::fprintf(stderr, "kiv-render: %.2f s of audio in %.2f s (%.1fx realtime), peak active voices: %d\n",
                     audioSeconds, renderSeconds, renderSeconds > 0.0 ? audioSeconds / renderSeconds : 0.0,
                     stats.peakVoices);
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
    app.add_option("--tail", opt.tailSeconds, "After the song's end, render until no voice sounds, at most this long")
        ->check(CLI::Number)
        ->check(CLI::Range(0.0, 3600.0))
        ->option_text("SECONDS (default 10)");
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
