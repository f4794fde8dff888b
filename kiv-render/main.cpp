// kiv-render: plays a Standard MIDI File through a SoundFont into a WAV or FLAC
// file, or lists a font's presets.
#include "effects_options.h"
#include "kiv/kiv.h"
#include "kiv/kiv_ext.h"
#include "kiv/kiv_midi.h"
#include "output_file.h"

#include <CLI/CLI.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The # operator quotes its argument unexpanded. Going through KIV_STR first expands the macro, so
// a major version defined as 2 yields "2" and not "KIV_VERSION_MAJOR".
#define KIV_STR2(x) #x
#define KIV_STR(x) KIV_STR2(x)
const char *const kVersionText =
    "kiv-render " KIV_STR(KIV_VERSION_MAJOR) "." KIV_STR(KIV_VERSION_MINOR) "." KIV_STR(KIV_VERSION_PATCH);

// The longest single render call.
constexpr int32_t kBlockFrames = 4096;

// The gain when -g is not given. Measured on General MIDI songs through
// FluidR3_GM, TimGM6mb and the example font with the standard velocity curve
// (see the README): at this gain ordinary songs peak a few dB below full
// scale, where 0 dB made a dense 16-channel song clip.
constexpr double kDefaultGainDB = -6.0;
// --normalize brings the peak to this level.
constexpr double kNormalizePeakDB = -1.0;
// --max-duration by default: far longer than any ordinary song, short enough
// that a tiny file asking for hours of silence is refused before writing.
constexpr double kDefaultMaxSeconds = 3600.0;

// Carries a message for the user up to main, which prints it and returns 1. It does not derive
// from std::exception, so a handler for that type would miss it.
struct Failure {
    std::string message;
};

// Throwing instead of calling exit unwinds the stack, so the holders of the song, the font and the
// player release what they own.
[[noreturn]] void fail(const std::string &message) { throw Failure{message}; }

void warn(const std::string &message) { std::fprintf(stderr, "kiv-render: warning: %s\n", message.c_str()); }

std::string lowerExtension(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory, so "songs.d/out" has no extension, while
    // "a.b.WAV" gives "wav".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// A one-line progress bar on stderr, redrawn at most ten times a second.
class Progress {
public:
    // last_ starts equal to start_, so nothing is drawn in the first 100 ms and a very short
    // render shows no bar. start_ has to stay declared before last_, because members are
    // initialized in declaration order.
    explicit Progress(bool enabled) : enabled_(enabled), start_(Clock::now()), last_(start_) {}
    void update(uint64_t frame, uint64_t songFrames, uint32_t rate) {
        if (!enabled_) return;
        const Clock::time_point now = Clock::now();
        if (now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        // Rendering goes on past the song's end while a tail sounds, so the fraction is capped at
        // 1. Without the cap, filled could exceed kWidth and the count of dashes below would turn
        // negative before its cast to size_t.
        const double fraction = songFrames == 0 ? 1.0 : std::min(1.0, static_cast<double>(frame) / songFrames);
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        // Seconds of audio per second of waiting: 441000 frames at 44100 Hz after 2 s make 5.0x.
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
        // Returns to the first column and erases to the end of the line, so that the next message
        // starts on an empty line. Nothing is sent if no bar was drawn, which keeps escape codes
        // out of redirected output.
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

// The command line as parsed, with its defaults. rateText, gainText, modelText and
// interpolationText hold what the user typed; run turns them into rate, gainDB, model and
// interpolation, and render reads those converted fields. An empty gainText leaves gainDB at its
// default, and maxVoices 0 leaves the font's voice limit unset.
struct Options {
    std::string fontPath;
    std::string songPath;
    std::string outPath;
    std::string rateText = "44100";
    std::string gainText;
    std::string type;
    std::string modelText = kiv_model_name(KIV_DEFAULT_MODEL);
    kiv_model model = KIV_DEFAULT_MODEL;
    std::string interpolationText = "auto";
    kiv_interpolation interpolation = KIV_INTERPOLATION_AUTO;
    uint32_t rate = 44100;
    double gainDB = kDefaultGainDB;
    bool mono = false;
    bool asFloat = false;
    int maxVoices = 0;
    int polyphony = KIV_MIDI_DEFAULT_POLYPHONY;
    double tailSeconds = 10.0;
    double maxSeconds = kDefaultMaxSeconds;
    bool normalize = false;
    bool linearVelocity = false;
    bool listPresets = false;
    bool json = false;
    bool quiet = false;
    bool fullLoad = false;
    kivrender::EffectOptions effects;
};

// --rate as the whole number of Hz it must be, with a message that says so.
uint32_t parseRate(const std::string &text) {
    const char *s = text.c_str();
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(s, &end);
    // end == s means that no number was found, and a nonzero *end means text after it, as in
    // "44100Hz". Forms such as "44.1e3" pass, because they name the whole number 44100. errno
    // catches values too large for a double.
    const bool number = end != s && *end == 0 && errno == 0 && std::isfinite(value);
    if (!number) fail("--rate: '" + text + "' is not a number; give the sample rate in Hz, 8000 to 384000");
    if (value != std::floor(value))
        fail("--rate: " + text + " is not a whole number; give the sample rate in Hz, 8000 to 384000");
    // The range test must come before the cast: converting a double that doesn't fit into uint32_t
    // is undefined.
    if (value < 8000 || value > 384000) fail("--rate: " + text + " Hz is out of range; give 8000 to 384000");
    return static_cast<uint32_t>(value);
}

// --gain in dB; "-g=-6" reads as "-g -6", the way long options take "=".
double parseGain(std::string text) {
    if (!text.empty() && text[0] == '=') text.erase(0, 1);
    const char *s = text.c_str();
    char *end = nullptr;
    const double value = std::strtod(s, &end);
    // Infinity and NaN are numbers to strtod, so they need the separate isfinite test; a NaN would
    // also slip through the range comparison below.
    if (end == s || *end != 0 || !std::isfinite(value))
        fail("--gain: '" + text + "' is not a number of dB; for a negative gain write -g -6 or --gain=-6");
    if (value < -120.0 || value > 60.0) fail("--gain: " + text + " dB is out of range; give -120 to 60");
    return value;
}

std::string presetLabel(const kiv *font, int index) {
    // An index outside the font's list stands for no preset at all, so the warning text still has
    // something to print. Otherwise bank 0, program 5 is labelled 000:005 followed by the name.
    if (index < 0 || index >= font->presetNum) return "no preset";
    char label[64];
    const kiv_preset &p = font->presets[index];
    std::snprintf(label, sizeof label, "%03u:%03u %s", p.bank, p.preset, p.presetName);
    return label;
}

// A preset name as a JSON string: the bytes of the font's field, read as
// Latin-1 (the usual encoding of SoundFont names), so any name is valid JSON.
std::string jsonString(const char *text) {
    std::string out = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        char escaped[8];
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20 || *p >= 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", *p);
            out += escaped;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out + "\"";
}

// Closes the font on the way out of a scope, also when a Failure passes through. Declare it before
// the player that uses the font: locals are destroyed in reverse order, so the player then goes
// first.
struct FontCloser {
    kiv *f = nullptr;
    ~FontCloser() { kiv_close(f); }
};

// The font, whole, or for a song (unless --full-load) only what the song can
// play: the render is the same bit for bit, at a fraction of the load's time
// and memory.
kiv *loadFont(const std::string &path, const kiv_midi_song *song = nullptr) {
    // The loader reports failure just by returning null, so the file is opened here first to get
    // the system's reason from errno. The probe also turns away directories and devices with a
    // message of their own.
    FILE *probe = std::fopen(path.c_str(), "rb");
    if (!probe) fail(path + ": cannot open: " + std::strerror(errno));
    struct stat st;
    const bool regular = fstat(fileno(probe), &st) == 0 && S_ISREG(st.st_mode);
    std::fclose(probe);
    if (!regular) fail(path + ": not a regular file");
    kiv *font = song ? kiv_midi_load_font_for_song(path.c_str(), song) : kiv_load_filename(path.c_str());
    if (!font) fail(path + ": not a usable SoundFont 2 file");
    if (kiv_get_presetcount(font) <= 0) {
        // The caller has not received the font yet, so its FontCloser can't close it and it must
        // be closed here before fail throws.
        kiv_close(font);
        fail(path + ": the font holds no presets");
    }
    return font;
}

int listPresets(const Options &opt) {
    FontCloser font;
    font.f = loadFont(opt.fontPath);
    const kiv *f = font.f;
    if (opt.json) std::printf("[\n");
    for (int i = 0; i < f->presetNum; ++i) {
        const kiv_preset &p = f->presets[i];
        if (opt.json) {
            std::printf("  {\"bank\": %u, \"program\": %u, \"name\": %s}%s\n", p.bank, p.preset,
                        jsonString(p.presetName).c_str(), i + 1 < f->presetNum ? "," : "");
        } else {
            std::printf("%03u:%03u %s\n", p.bank, p.preset, p.presetName);
        }
    }
    if (opt.json) std::printf("]\n");
    // Output is buffered, and a full disk or closed pipe may not show until the flush. Checking
    // here makes a cut-off listing end with status 1 instead of success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail("standard output: write error");
    return 0;
}

// A player and its effects unit; the player goes first.
struct PlayerFree {
    kivrender::EffectsPtr effects;
    kiv_midi_player *p = nullptr;
    // A destructor's body runs before the members are destroyed, so the player is gone by the time
    // effects frees the unit it points to.
    ~PlayerFree() { kiv_midi_player_destroy(p); }
};

// A player on the font with the options' settings and the song, the
// missing-program warnings going to stderr once each.
struct Warnings {
    const kiv *font;
    bool quiet;
    // The channel, bank and program combinations already reported.
    std::set<std::tuple<int, int, int>> seen;
};

void onMissingProgram(void *user, int32_t channel, int32_t bank, int32_t program, int32_t index) {
    Warnings *w = static_cast<Warnings *>(user);
    // insert returns false in second when the combination is already there, so a song that repeats
    // a program change gets one line for it. Channels count from 0 here, and the message adds 1 to
    // show 1 to 16.
    if (w->quiet || !w->seen.insert({channel, bank, program}).second) return;
    warn("channel " + std::to_string(channel + 1) + ": the font has no program " + std::to_string(program) +
         " in bank " + std::to_string(bank) + "; playing " + presetLabel(w->font, index) + " instead");
}

// Both the peak measurement and the real render set up their player here, so their settings cannot
// drift apart. warnings may be null, and then no hook is installed. The hook keeps the pointer, so
// the Warnings object must outlive the player.
void makePlayer(PlayerFree &player, kiv *font, const kiv_midi_song *song, const Options &opt, Warnings *warnings) {
    if (opt.maxVoices > 0) kiv_set_max_voices(font, opt.maxVoices);
    kiv_midi_player *p =
        kiv_midi_player_create(font, static_cast<int32_t>(opt.rate), opt.mono ? KIV_MONO : KIV_STEREO_INTERLEAVED);
    if (!p) fail("out of memory");
    // The player is handed to its holder at once, so that a fail or a bad_alloc further down still
    // destroys it.
    player.p = p;
    kiv_midi_player_set_model(p, opt.model);
    kiv_midi_player_set_interpolation(p, opt.interpolation);
    if (!kiv_midi_player_set_polyphony(p, opt.polyphony)) fail("out of memory");
    player.effects = kivrender::attachEffects(p, opt.effects);
    kiv_midi_player_set_gain(p, static_cast<float>(opt.gainDB));
    kiv_midi_player_set_tail(p, opt.tailSeconds);
    if (opt.linearVelocity) kiv_midi_player_set_velocity_curve(p, KIV_MIDI_VELOCITY_LINEAR);
    if (warnings) kiv_midi_player_set_program_hook(p, onMissingProgram, warnings);
    if (!kiv_midi_player_set_song(p, song)) fail("out of memory");
}

// The peak of the whole render, for --normalize: the song played once on a
// font of its own, so that the real render starts from a fresh font and gives
// exactly the values it gives without --normalize, scaled.
float measurePeak(const kiv_midi_song *song, const Options &opt) {
    // The render's return value is ignored in the loop below, since just the peak is wanted. The
    // gain from the options applies here but no normalizing scale does, so the result is the peak
    // that render has to scale. Warnings are off, or they would be printed twice.
    FontCloser font;
    font.f = loadFont(opt.fontPath, opt.fullLoad ? nullptr : song);
    PlayerFree player;
    makePlayer(player, font.f, song, opt, nullptr);
    std::vector<float> block(static_cast<size_t>(kBlockFrames) * (opt.mono ? 1 : 2));
    while (!kiv_midi_player_finished(player.p)) kiv_midi_player_render_float(player.p, block.data(), kBlockFrames);
    return kiv_midi_player_peak(player.p);
}

std::string dbfs(float peak) {
    // Written as a negated comparison so that NaN is caught along with 0, whose logarithm is minus
    // infinity. A peak of 0.5 gives -6.0 dBFS and 1.0 gives +0.0 dBFS.
    if (!(peak > 0.0f)) return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f dBFS", 20.0 * std::log10(static_cast<double>(peak)));
    return text;
}

// Writing over the song or the font would destroy it: an output that is the
// same file, by another path, a link or standard output redirected to it, is
// refused before anything is read. An output that does not exist is none.
void refuseInputAsOutput(const Options &opt, const std::string &name) {
    struct stat out;
    if ((opt.outPath == "-" ? fstat(STDOUT_FILENO, &out) : stat(opt.outPath.c_str(), &out)) != 0) return;
    const std::pair<const char *, const std::string *> inputs[] = {{"song", &opt.songPath}, {"font", &opt.fontPath}};
    for (const auto &[what, path] : inputs) {
        struct stat in;
        // Device and inode together identify a file whatever path leads to it, and stat follows
        // symbolic links. An input that cannot be examined is passed over here, and its loader
        // reports it later.
        if (stat(path->c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            fail(name + ": is the same file as the " + what + " " + *path + "; give another output");
    }
}

int render(const Options &opt) {
    // An explicit --type wins over the extension, and standard output without either becomes WAV.
    // The two messages for an unknown type differ by where the type came from: the name of the
    // output or the option.
    std::string type = opt.type;
    if (type.empty()) type = lowerExtension(opt.outPath);
    if (type.empty() && opt.outPath == "-") type = "wav";
    int format;
    if (type == "wav") {
        format = SF_FORMAT_WAV | (opt.asFloat ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    } else if (type == "flac") {
        if (opt.asFloat) fail(opt.outPath + ": FLAC holds no float samples; use WAV with --float");
        format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    } else if (opt.type.empty()) {
        fail(opt.outPath + ": unknown output type '" + (type.empty() ? "" : "." + type) +
             "'; the name must end in .wav or .flac, or give --type wav or --type flac");
    } else {
        fail("--type: unknown output type '" + opt.type + "'; give wav or flac");
    }

    const std::string name = opt.outPath == "-" ? "standard output" : opt.outPath;
    refuseInputAsOutput(opt, name);

    // The song and the font must both be good before the output is touched.
    kiv_midi_error error;
    // A local holder that frees the song on each way out of render, the failures below included.
    struct SongFree {
        kiv_midi_song *s;
        ~SongFree() { kiv_midi_song_free(s); }
    } song{kiv_midi_song_load_file(opt.songPath.c_str(), &error)};
    if (!song.s) fail(opt.songPath + ": " + error.message);
    const double seconds = kiv_midi_song_length(song.s);
    // Testing the length here, before the font is loaded, refuses an overlong song at little cost
    // and with the output untouched.
    if (seconds > opt.maxSeconds) {
        char text[200];
        std::snprintf(text, sizeof text,
                      ": the song lasts %.0f s, longer than --max-duration %.0f s; raise it to render the song",
                      seconds, opt.maxSeconds);
        fail(opt.songPath + text);
    }
    FontCloser font;
    font.f = loadFont(opt.fontPath, opt.fullLoad ? nullptr : song.s);

    float scale = 1.0f;
    if (opt.normalize) {
        const float peak = measurePeak(song.s, opt);
        // The peak already contains the --gain setting, so this factor comes on top of it. The
        // target of -1 dB is 0.891 in linear terms, so a peak of 0.5 gives a scale of about 1.78.
        // A silent song keeps 1, which avoids a division by zero.
        if (peak > 0.0f) scale = static_cast<float>(std::pow(10.0, kNormalizePeakDB / 20.0) / peak);
    }

    // Declared before the player so that it is destroyed after it: the hook holds a pointer to
    // this object.
    Warnings warnings{font.f, opt.quiet, {}};
    PlayerFree player;
    makePlayer(player, font.f, song.s, opt, &warnings);
    kiv_midi_player_set_master_gain(player.p, scale);

    const int channels = opt.mono ? 1 : 2;
    // Past 4 GiB a WAV file needs the RF64 layout; smaller files stay plain WAV.
    const double longest =
        static_cast<double>(kiv_midi_player_frames_left(player.p)) * channels * (opt.asFloat ? 4.0 : 2.0);
    // The limit of 4.0e9 lies below 2^32 and leaves room for the headers. Stereo float at 192000
    // Hz takes 1536000 bytes per second and passes it after some 43 minutes. Just the container
    // bits are replaced, and the sample format stays.
    if (type == "wav" && longest > 4.0e9) format = (format & ~SF_FORMAT_TYPEMASK) | SF_FORMAT_RF64;
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = static_cast<int>(opt.rate);
    info.channels = channels;
    info.format = format;
    // The output is opened this late on purpose: a bad song, font or option has already failed by
    // now and left an existing file as it was.
    kivrender::OutputFile out(opt.outPath, info);
    if (!out.sf()) fail(name + ": cannot write: " + out.error());
    if (type == "flac") {
        double level = 5.0 / 8.0; // libsndfile's scale for FLAC compression level 5
        // libsndfile takes the level before the first samples are written, so this must stay ahead
        // of the loop.
        sf_command(out.sf(), SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }

    // Just the buffer of the chosen sample format gets memory; the other stays empty and is not
    // touched.
    std::vector<float> floats(opt.asFloat ? static_cast<size_t>(kBlockFrames) * channels : 0);
    std::vector<int16_t> shorts(opt.asFloat ? 0 : static_cast<size_t>(kBlockFrames) * channels);
    // Without a terminal on stderr the redrawn line would fill a log file, so the bar is off
    // there.
    Progress progress(!opt.quiet && isatty(STDERR_FILENO));
    const uint64_t songFrames = kiv_midi_player_length_frame(player.p);
    uint64_t frames = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!kiv_midi_player_finished(player.p)) {
        sf_count_t n, written;
        if (opt.asFloat) {
            n = kiv_midi_player_render_float(player.p, floats.data(), kBlockFrames);
            written = sf_writef_float(out.sf(), floats.data(), n);
        } else {
            n = kiv_midi_player_render_short(player.p, shorts.data(), kBlockFrames);
            written = sf_writef_short(out.sf(), shorts.data(), n);
        }
        // n is the number of frames the player delivered, which may be less than a full block.
        // Fewer written than delivered means the output failed, for instance on a full disk, and
        // the bar is cleared first so that the message gets its own line.
        if (written != n) {
            progress.clear();
            fail(name + ": write error: " + sf_strerror(out.sf()));
        }
        frames += static_cast<uint64_t>(n);
        progress.update(frames, songFrames, opt.rate);
    }
    progress.clear();
    // Success is reported after commit alone, since an error can still appear while the output is
    // being finished. The time taken below therefore includes this step.
    if (!out.commit()) fail(name + ": write error: " + out.error());
    const double renderSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const float peak = kiv_midi_player_peak(player.p);
    // Float samples can go above full scale without being cut, so they count as unclipped and get
    // the separate warning about their peak instead.
    const uint64_t clipped = opt.asFloat ? 0 : kiv_midi_player_clipped_count(player.p);
    if (!opt.quiet) {
        const double audioSeconds = static_cast<double>(frames) / opt.rate;
        std::fprintf(stderr,
                     "kiv-render: wrote %s: %.2f s of audio in %.2f s (%.1fx realtime), %s interpolation, peak %s, "
                     "%llu samples clipped, peak active voices: %d, voices stolen: %llu\n",
                     name.c_str(), audioSeconds, renderSeconds, renderSeconds > 0.0 ? audioSeconds / renderSeconds : 0.0,
                     kiv_interpolation_name(kiv_midi_player_get_interpolation(player.p)),
                     dbfs(peak).c_str(), static_cast<unsigned long long>(clipped),
                     static_cast<int>(kiv_midi_player_peak_voices(player.p)),
                     static_cast<unsigned long long>(kiv_midi_player_stolen_voices(player.p)));
        // The limit named is the smaller of the two settings: with --polyphony 256 and
        // --max-voices 64 the warning says 64.
        if (kiv_midi_player_stolen_voices(player.p) > 0)
            warn("voices were stolen to stay within " +
                 std::to_string(opt.maxVoices > 0 ? std::min(opt.polyphony, opt.maxVoices) : opt.polyphony) +
                 " at once (--polyphony)");
        if (clipped > 0)
            warn(std::to_string(clipped) + " samples clipped; lower the gain (-g, now " +
                 std::to_string(static_cast<int>(std::lround(opt.gainDB))) + " dB) or use --normalize");
        else if (opt.asFloat && peak > 1.0f)
            warn("the float output peaks above full scale (" + dbfs(peak) + ")");
    }
    return 0;
}

int run(Options &opt) {
    // Listing comes first because it needs just the font. That is also why the parser does not
    // require SONG and OUT, and why they are checked here.
    if (opt.listPresets) return listPresets(opt);
    if (opt.songPath.empty() || opt.outPath.empty())
        fail(std::string(opt.songPath.empty() ? "SONG and OUT are" : "OUT is") +
             " required (or --list-presets FONT); run 'kiv-render --help' for usage");
    opt.rate = parseRate(opt.rateText);
    opt.model = kiv_model_from_name(opt.modelText.c_str());
    // A negative value marks a name the library doesn't know.
    if (opt.model < 0) fail("--model: unknown model '" + opt.modelText + "'; give sf2 or basic");
    opt.interpolation = kiv_interpolation_from_name(opt.interpolationText.c_str());
    if (opt.interpolation < KIV_INTERPOLATION_AUTO)
        fail("--interpolation: unknown interpolation '" + opt.interpolationText + "'; give linear, cubic, sinc or auto");
    if (!opt.gainText.empty()) opt.gainDB = parseGain(opt.gainText);
    // NaN compares false with both ends of a range, so a check by comparison may not stop it. As
    // the maximum duration it would also make the length test in render false for whatever song is
    // given.
    if (!std::isfinite(opt.tailSeconds)) fail("--tail: not a number");
    if (!std::isfinite(opt.maxSeconds)) fail("--max-duration: not a number");
    return render(opt);
}

} // namespace

int main(int argc, char **argv) {
    kivrender::installSignalHandlers();

    Options opt;
    CLI::App app{"Plays a Standard MIDI File through a SoundFont 2 font into a sound file, or lists a font's presets.\n"
                 "The output type follows OUT's extension (.wav or .flac) or --type; OUT '-' is standard output.",
                 "kiv-render"};
    app.set_version_flag("--version", kVersionText, "Print the version and exit");
    app.add_option("FONT", opt.fontPath, "SoundFont 2 file (.sf2)")->required();
    app.add_option("SONG", opt.songPath, "Standard MIDI File (format 0 or 1)");
    app.add_option("OUT", opt.outPath, "Output file (.wav or .flac), or - for standard output");
    app.add_option("-r,--rate", opt.rateText, "Sample rate in Hz")->option_text("HZ (8000-384000; default 44100)");
    char gainText[64];
    // The help text is made from the constant, so it follows when the default changes.
    std::snprintf(gainText, sizeof gainText, "DB (-120 to 60; default %g)", kDefaultGainDB);
    app.add_option("-g,--gain", opt.gainText, "Gain in dB")->option_text(gainText);
    app.add_flag("--normalize", opt.normalize, "Scale the output so that its peak is at -1 dBFS (renders twice)");
    app.add_flag("--mono", opt.mono, "Render one channel instead of stereo");
    app.add_flag("--float", opt.asFloat, "Write 32-bit float samples (WAV only)");
    app.add_option("--type", opt.type, "Output type when OUT has no extension: wav or flac")->option_text("TYPE");
    // The range starts at 1, so 0 cannot be typed and remains free to mean that the option was not
    // given.
    app.add_option("--max-voices", opt.maxVoices, "Fix the voice pool at N voices (default: at the polyphony)")
        ->check(CLI::Number)
        ->check(CLI::Range(1, 65536))
        ->option_text("N");
    char polyphonyText[64];
    std::snprintf(polyphonyText, sizeof polyphonyText, "N (1 to %d; default %d)", KIV_MIDI_MAX_POLYPHONY,
                  KIV_MIDI_DEFAULT_POLYPHONY);
    app.add_option("--polyphony", opt.polyphony,
                   "The most voices that sound at once; a note that finds no room ends the least missed ones")
        ->check(CLI::Number)
        ->check(CLI::Range(1, KIV_MIDI_MAX_POLYPHONY))
        ->option_text(polyphonyText);
    app.add_option("--tail", opt.tailSeconds, "After the song's end, render until no voice or effect tail sounds, at most this long")
        ->check(CLI::Number)
        ->check(CLI::Range(0.0, 3600.0))
        ->option_text("SECONDS (default 10)");
    kivrender::addEffectOptions(app, opt.effects);
    // The upper end is the limit that the song loader applies itself, so a higher value here would
    // admit no longer songs.
    app.add_option("--max-duration", opt.maxSeconds, "Refuse songs longer than this, before writing anything")
        ->check(CLI::Number)
        ->check(CLI::Range(1.0, KIV_MIDI_MAX_SONG_SECONDS))
        ->option_text("SECONDS (default 3600, at most 14400)");
    const std::string modelHelp = std::string("sf2|basic (default ") + kiv_model_name(KIV_DEFAULT_MODEL) + ")";
    app.add_option("--model", opt.modelText,
                   "Synthesis model: sf2 (the SoundFont 2 standard's modulators, curves and laws) or basic "
                   "(kiv's own simpler model)")
        ->check(CLI::IsMember({"sf2", "basic"}))
        ->option_text(modelHelp);
    app.add_option("--interpolation", opt.interpolationText,
                   "How voices read their samples between sample points: linear, cubic, or sinc (the finest and "
                   "the costliest, for offline renders); auto plays the model's own (sf2: cubic, basic: linear)")
        ->option_text("linear|cubic|sinc|auto (default auto)");
    app.add_flag("--linear-velocity", opt.linearVelocity,
                 "Basic model: velocity as a linear gain, instead of the SoundFont standard's curve");
    app.add_flag("--full-load", opt.fullLoad,
                 "Load all of the font's samples, not only those the song can play (the output is the same)");
    app.add_flag("--list-presets", opt.listPresets, "List the font's presets (bank:program name) and exit");
    app.add_flag("--json", opt.json, "With --list-presets: print them as JSON");
    app.add_flag("-q,--quiet", opt.quiet, "Print nothing but errors");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // Help and version arrive as exceptions derived from ParseError, so they must be caught
        // before it. app.exit prints their text and returns 0.
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Errors on the command line are printed in the program's own form and return 1, the same
        // status as failures while running.
        std::fprintf(stderr, "kiv-render: %s\nRun 'kiv-render --help' for usage.\n", e.what());
        return 1;
    }

    try {
        return run(opt);
    } catch (const Failure &f) {
        std::fprintf(stderr, "kiv-render: %s\n", f.message.c_str());
    } catch (const std::bad_alloc &) {
        // Reached when a buffer, a container or the effects unit cannot get its memory. The
        // holders have been unwound by then, and control falls through to the common return of 1.
        std::fprintf(stderr, "kiv-render: out of memory\n");
    }
    return 1;
}
