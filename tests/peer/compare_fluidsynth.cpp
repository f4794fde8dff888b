// compare_fluidsynth: kiv in both synthesis models side by side with
// libfluidsynth in the same process, on the same material: every General MIDI
// preset of real fonts, controller sweeps, vibrato, the filter, envelope
// slopes, effect sends and whole songs. Prints a table per measure and one
// summary line per measure, font and model:
//
//     measure font model value target pass|FAIL
//
// FluidSynth runs dry (reverb and chorus off, gain 1.0, its default 4-point
// interpolation, polyphony 1024); kiv renders at 0 dB global gain. Both render
// 44100 Hz stereo float and get their messages before the same frames.
//
// Usage: compare_fluidsynth [--font F]... [--song S.mid]... [--threads N]
//                           [--measures a,b,...] [--song-seconds S] [--check]
// Without --font the installed General MIDI fonts are used. Exit status: 0 in
// report mode; with --check 1 when a target of the sf2 model fails; 77 when no
// font is found.
#include "peer_dsp.h"
#include "peer_engines.h"

#include "smf_reader.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace peer;

// Stands for a side that is silent where the other sounds. The result fails every finite limit,
// because fabs of it is larger than any target, while std::isfinite still lets the statistics
// leave it out.
const double kInf = std::numeric_limits<double>::infinity();

// Renders are made of whole 64-frame blocks, FluidSynth's own block, so that a
// message between two render calls lands on the same frame in both engines.
constexpr int kHold = 689 * 64;    // about 1 s
// 344 blocks of 64 are 22016 frames, 0.499 s at 44100 Hz; kHold is 44096 frames. kivSends sends
// its note-off only when its frame counter equals the hold exactly, so hold times given to it must
// stay multiples of 64.
constexpr int kRelease = 344 * 64; // about 0.5 s
// Below this RMS level (dBFS) a render counts as silent: down there FluidSynth's
// ending of quiet voices decides more than the model, and nobody hears it.
constexpr double kSilentDb = -100.0;

// ---- Report ------------------------------------------------------------------

struct SummaryLine {
    // Value and target are kept as finished text, because they are only printed. The verdict is
    // decided by the caller on the unrounded number, so a share of 94.96% is printed as 95.0% and
    // still fails a target of 95%.
    std::string measure, font, model, value, target;
    bool pass;
};

// Filled only from the main thread, after runTasks has joined its workers, so it needs no lock.
// The lines keep the order in which they were added, and main walks them once to print the summary
// and derive the exit status.
struct Report {
    std::vector<SummaryLine> lines;
    void add(const std::string &measure, const std::string &font, Model m, const std::string &value,
             const std::string &target, bool pass) {
        lines.push_back({measure, font, modelName(m), value, target, pass});
    }
};

// The format must consume exactly one double, so integers are passed with %.0f rather than %d.
// Text beyond 63 characters is cut off.
std::string fmt(const char *format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Works without a slash too: find_last_of then gives npos, and npos + 1 wraps to 0, which keeps
// the whole string. Without a dot the npos length also keeps everything. Only the last extension
// goes: "a/b.c.sf2" becomes "b.c". Songs get their names here as well.
std::string fontLabel(const std::string &path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    return name.substr(0, name.find_last_of('.'));
}

// ---- Engines of one font, one set per worker thread ---------------------------

struct Availability {
    ExtSupport ext;
    bool sf2 = false; // the sf2 model can be selected
};
// Set in main before the first worker thread starts and only read afterwards, as is gModels.
// Writing either of them from a task would be a data race.
Availability gAvail;

// Holds Basic and, if main could select it, Sf2. The value of a Model is used directly as an index
// into the two-element kiv arrays of the result records, so a further model would need larger
// arrays in all of them.
std::vector<Model> gModels; // the models measured

// Creates each engine on first use, so a worker pays only for those its tasks ask for. The bytes
// are borrowed, not copied, and must outlive the workspace; without them the kiv engines are given
// a null pointer beside the path.
class Workspace {
public:
    explicit Workspace(std::string path, const std::vector<uint8_t> *bytes = nullptr)
        : path_(std::move(path)), bytes_(bytes) {}
    FluidEngine &fluid() {
        if (!fluid_) fluid_ = std::make_unique<FluidEngine>(path_, false);
        return *fluid_;
    }
    // Three FluidSynth instances with effects for the send estimate (see fluidSends).
    std::array<FluidEngine *, 3> fluidFx() {
        // All three are handed out together and created by the same call, so that none is ahead of
        // the others in frames rendered. Using one of them alone elsewhere would break the equal
        // history that fluidSends depends on.
        std::array<FluidEngine *, 3> out{};
        for (size_t i = 0; i < 3; ++i) {
            if (!fluidFx_[i]) fluidFx_[i] = std::make_unique<FluidEngine>(path_, true);
            out[i] = fluidFx_[i].get();
        }
        return out;
    }
    // Both models share one engine, and the model is set again on each call. A reference obtained
    // for one model therefore plays the other as soon as kiv() is called with that one: finish
    // with the first before asking for the second.
    KivEngine &kiv(Model m) {
        if (!kiv_) kiv_ = std::make_unique<KivEngine>(path_, bytes_);
        kiv_->setModel(m);
        return *kiv_;
    }
    // Same sharing as in kiv(): one engine serves both models, and the last call decides which one
    // it plays.
    PlayerEngine &player(Model m) {
        if (!player_) player_ = std::make_unique<PlayerEngine>(path_, bytes_);
        player_->setModel(m);
        return *player_;
    }

private:
    std::string path_;
    const std::vector<uint8_t> *bytes_;
    std::unique_ptr<FluidEngine> fluid_, fluidFx_[3];
    std::unique_ptr<KivEngine> kiv_;
    std::unique_ptr<PlayerEngine> player_;
};

using Task = std::function<void(Workspace &)>;

// Runs the tasks on `threads` workers, each with its own engines (fonts are
// used by one thread at a time in both libraries). Worker t takes tasks t,
// t + threads, ...: a fixed share, so that each engine sees the same sequence
// of cases on every run and the report comes out the same for a thread count
// (FluidSynth's reverb keeps a clock across cases, see fluidSends).
void runTasks(const std::vector<Task> &tasks, int threads, const std::string &path,
              const std::vector<uint8_t> *bytes = nullptr) {
    // With 3 threads and 7 tasks worker 0 runs 0, 3, 6, worker 1 runs 1, 4 and worker 2 runs 2, 5.
    // The stride is the thread count, which must be at least 1, since a stride of 0 would never
    // advance. The workspace is local, so a worker's engines are destroyed by the thread that used
    // them.
    auto worker = [&](size_t first) {
        Workspace ws(path, bytes);
        for (size_t i = first; i < tasks.size(); i += size_t(threads)) tasks[i](ws);
    };
    // The calling thread acts as worker 0, so one thread fewer is started. The joins are what
    // makes the results readable afterwards, and they keep alive the caller's locals that the
    // tasks capture by reference.
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(worker, size_t(t));
    worker(0);
    for (auto &t : pool) t.join();
}

// ---- One note --------------------------------------------------------------------

struct NoteSpec {
    // Channels count from 0, so the drum channel is 9. Hold and release are in frames, not
    // milliseconds, and a release of 0 ends the render at the note-off.
    int channel = 0, bank = 0, program = 0, key = 60, velocity = 100;
    int hold = kHold, release = kRelease;
    std::function<void(Engine &)> setup; // controllers and the like, before the note
};

// Carries what was heard together with two facts the audio can't tell: whether the engine had the
// preset at all, and how many voices were still running after the last rendered frame.
struct NoteResult {
    Stereo audio;
    bool selected = false;
    int voicesAtEnd = 0;
};

// The order matters. The reset comes first, because it would otherwise undo the program and the
// controllers; setup follows the program selection and precedes the note, so that the note starts
// with its controllers in place. Since each call starts with a reset, notes on one engine can
// follow each other without carrying settings over.
NoteResult playNote(Engine &e, const NoteSpec &n) {
    NoteResult r;
    e.reset();
    // A failed selection doesn't stop the render: the note is played anyway, and callers that care
    // look at the flag.
    r.selected = e.select(n.channel, n.bank, n.program);
    if (n.setup) n.setup(e);
    e.noteOn(n.channel, n.key, n.velocity);
    r.audio.reserve(2 * size_t(n.hold + n.release));
    e.render(r.audio, n.hold);
    e.noteOff(n.channel, n.key);
    e.render(r.audio, n.release);
    r.voicesAtEnd = e.activeVoices();
    return r;
}

// ---- Presets of a font ---------------------------------------------------------

struct PresetId {
    int bank, program;
    std::string name;
};

// A font that can't be loaded gives an empty list, which main reports as a font to skip. A font
// without any General MIDI preset ends up in the same way.
std::vector<PresetId> gmPresets(const std::string &path) {
    std::vector<PresetId> out;
    kiv *f = kiv_load_filename(path.c_str());
    if (!f) return out;
    std::set<std::pair<int, int>> seen;
    for (int i = 0; i < f->presetNum; ++i) {
        const kiv_preset &p = f->presets[i];
        const bool gm = (p.bank == 0 && p.preset < 128) || p.bank == 128;
        // The set lets the first preset of a bank and program through and drops later duplicates,
        // so no pair is measured twice. Name and numbers are copied into the result here, because
        // the preset records belong to the font that is closed below.
        if (gm && seen.insert({p.bank, p.preset}).second) out.push_back({p.bank, p.preset, p.presetName});
    }
    kiv_close(f);
    return out;
}

// A note of the preset on key: kits on channel 10, the rest on channel 1.
NoteSpec noteOf(const PresetId &p, int key) {
    // Velocity, hold and release keep the defaults of NoteSpec; callers change them afterwards.
    NoteSpec n;
    n.channel = p.bank == 128 ? 9 : 0;
    n.bank = p.bank;
    n.program = p.program;
    n.key = key;
    return n;
}

// ---- 1. Every preset ---------------------------------------------------------------

struct PresetCase {
    // One task fills one record, for both engines. The levels start at minus infinity, so a model
    // that isn't measured reads as silent rather than as 0 dB, which would be full scale.
    PresetId preset;
    int key = 0, velocity = 0;
    double fluidDb = -kInf, fluidCentroid = 0;
    int fluidVoicesAtEnd = 0;
    bool fluidSelected = false;
    double kivDb[2] = {-kInf, -kInf}, kivCentroid[2] = {0, 0};
    int kivVoicesAtEnd[2] = {0, 0};
    bool kivSelected[2] = {false, false};
};

void measurePresets(const std::string &path, const std::string &label, const std::vector<PresetId> &presets,
                    int threads, Report &report) {
    // A melodic preset gives 3 keys times 3 velocities, 9 cases, and a kit 5 times 3, 15 cases:
    // 128 presets and one kit make 1167. The list must be complete before the tasks run, since
    // they hold references into it and a later push_back could move the records.
    std::vector<PresetCase> cases;
    for (const PresetId &p : presets) {
        const bool drums = p.bank == 128;
        const std::vector<int> keys = drums ? std::vector<int>{36, 38, 42, 46, 49} : std::vector<int>{48, 60, 72};
        for (int key : keys)
            for (int vel : {127, 80, 40}) {
                PresetCase c;
                c.preset = p;
                c.key = key;
                c.velocity = vel;
                cases.push_back(c);
            }
    }
    std::vector<Task> tasks;
    for (size_t i = 0; i < cases.size(); ++i)
        tasks.push_back([&, i](Workspace &ws) {
            // Only i is captured by value; the loop variable has moved on by the time the task
            // runs. Each task writes to its own element and to nothing else, which is why the
            // workers need no lock.
            PresetCase &c = cases[i];
            NoteSpec n = noteOf(c.preset, c.key);
            n.velocity = c.velocity;
            NoteResult fr = playNote(ws.fluid(), n);
            c.fluidSelected = fr.selected;
            c.fluidDb = rmsDb(fr.audio);
            c.fluidCentroid = spectralCentroid(fr.audio);
            c.fluidVoicesAtEnd = fr.voicesAtEnd;
            // The models are rendered one after the other from the same NoteSpec, and each render
            // is finished before ws.kiv is asked for the next model, as the shared engine
            // requires.
            for (Model m : gModels) {
                const int k = int(m);
                NoteResult kr = playNote(ws.kiv(m), n);
                c.kivSelected[k] = kr.selected;
                c.kivDb[k] = rmsDb(kr.audio);
                c.kivCentroid[k] = spectralCentroid(kr.audio);
                c.kivVoicesAtEnd[k] = kr.voicesAtEnd;
            }
        });
    runTasks(tasks, threads, path);

    int melodic = 0, kits = 0;
    for (const PresetId &p : presets) (p.bank == 128 ? kits : melodic)++;
    std::printf("\n== 1. Every preset: %s (%d melodic presets, %d drum kits, %zu cases; note held 1 s, 0.5 s release)\n",
                label.c_str(), melodic, kits, cases.size());
    std::printf("   level: RMS of the whole render, both sides, dB; centroid: energy-weighted mean over 2048-frame Hann frames\n");
    int fluidMissing = 0, kivMissing = 0, drumCases = 0, drumFluidRinging = 0;
    for (const PresetCase &c : cases) {
        fluidMissing += !c.fluidSelected;
        kivMissing += !c.kivSelected[0];
        if (c.preset.bank == 128) {
            ++drumCases;
            drumFluidRinging += c.fluidVoicesAtEnd > 0;
        }
    }
    if (fluidMissing || kivMissing)
        std::printf("   the preset of %d cases is missing in FluidSynth, of %d in kiv\n", fluidMissing, kivMissing);

    for (Model m : gModels) {
        const int k = int(m);
        // The FluidSynth counts that don't depend on the model were taken once above. The melodic
        // ringing counts are taken again for each model, with index 0 for FluidSynth and 1 for
        // kiv.
        int audible = 0, bothSilent = 0, levelOk = 0, centroidCases = 0, centroidOk = 0, drumKivRinging = 0,
            melodicRinging[2] = {0, 0};
        std::vector<double> diffs;
        std::vector<std::pair<double, const PresetCase *>> worst;
        for (const PresetCase &c : cases) {
            if (c.preset.bank == 128)
                drumKivRinging += c.kivVoicesAtEnd[k] > 0;
            else {
                melodicRinging[0] += c.fluidVoicesAtEnd > 0;
                melodicRinging[1] += c.kivVoicesAtEnd[k] > 0;
            }
            // A case silent in both engines counts neither for nor against kiv. Silent in just
            // one, it stays in the total as a miss.
            const bool fa = c.fluidDb > kSilentDb, ka = c.kivDb[k] > kSilentDb;
            if (!fa && !ka) {
                ++bothSilent;
                continue;
            }
            ++audible;
            // With FluidSynth at -20.0 dB and kiv at -18.9 dB the difference is +1.1 dB, inside
            // the 1.5 dB limit. If only one side sounds, the infinite value misses the limit,
            // stays out of the median and the percentiles, and goes to the top of the list of
            // worst cases.
            const double d = (fa && ka) ? c.kivDb[k] - c.fluidDb : (ka ? kInf : -kInf);
            if (std::fabs(d) <= 1.5) ++levelOk;
            if (std::isfinite(d)) diffs.push_back(d);
            worst.push_back({std::fabs(d), &c});
            // A centroid is compared only where both engines sound and FluidSynth's is above zero,
            // which also guards the division. 2150 Hz against 2000 Hz gives a ratio of 1.075 and
            // passes the 10% limit.
            if (fa && ka && c.fluidCentroid > 0) {
                ++centroidCases;
                const double ratio = c.kivCentroid[k] / c.fluidCentroid;
                if (std::fabs(ratio - 1.0) <= 0.10) ++centroidOk;
            }
        }
        // Without a single usable case the shares become 0 and miss their targets, so a font that
        // renders nothing can't pass by having nothing to compare.
        const double levelPct = audible ? 100.0 * levelOk / audible : 0.0;
        const double centroidPct = centroidCases ? 100.0 * centroidOk / centroidCases : 0.0;
        std::printf("\n   kiv %s - FluidSynth: %d audible cases (%d silent in both)\n", modelName(m), audible, bothSilent);
        std::printf("     level within 1.5 dB: %5.1f%%   level difference: median %+.2f dB, 5%%..95%% %+.2f..%+.2f dB\n",
                    levelPct, quantile(diffs, 0.5), quantile(diffs, 0.05), quantile(diffs, 0.95));
        std::printf("     centroid within 10%%: %5.1f%% of %d cases\n", centroidPct, centroidCases);
        std::printf("     voices still sounding at the end of the render: melodic FluidSynth %d, kiv %d; drums FluidSynth %d, kiv %d of %d\n",
                    melodicRinging[0], melodicRinging[1], drumFluidRinging, drumKivRinging, drumCases);
        // The entries point into cases, which doesn't change any more at this stage. Sorting by
        // magnitude puts the infinite differences first.
        std::sort(worst.begin(), worst.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        std::printf("     worst 10 by level:  bank:prog name                 key vel   FluidSynth    kiv     diff  centroid ratio\n");
        for (size_t i = 0; i < worst.size() && i < 10; ++i) {
            const PresetCase &c = *worst[i].second;
            // The difference is computed again from the two levels instead of taken from the sort
            // key, so it carries its sign and shows the real distance even where one side fell
            // under the silence limit.
            std::printf("       %3d:%-3d %-20s %3d %3d  %7.1f dB %7.1f dB %+7.1f    %.2f\n", c.preset.bank, c.preset.program,
                        c.preset.name.c_str(), c.key, c.velocity, c.fluidDb, c.kivDb[k], c.kivDb[k] - c.fluidDb,
                        c.fluidCentroid > 0 ? c.kivCentroid[k] / c.fluidCentroid : 0.0);
        }
        report.add("presets.level_within_1.5dB", label, m, fmt("%.1f%%", levelPct), ">=95%", levelPct >= 95.0);
        report.add("presets.centroid_within_10%", label, m, fmt("%.1f%%", centroidPct), ">=90%", centroidPct >= 90.0);
    }
}

// ---- 2. Controller sweeps -------------------------------------------------------------

struct SweepResult {
    // Energies per controller value (0..127), per side, for FluidSynth and each kiv model.
    std::array<std::array<double, 2>, 128> fluid{}, kiv[2]{};
};

enum class Sweep { Volume, Expression, Pan };

void measureControllers(const std::string &path, const std::string &label, int threads, Report &report) {
    const std::vector<std::pair<int, std::string>> programs = {{0, "piano"}, {48, "strings"}};
    const Sweep sweeps[] = {Sweep::Volume, Sweep::Expression, Sweep::Pan};
    // Laid out as program times 3 plus sweep: piano takes entries 0 to 2, strings 3 to 5, in the
    // order volume, expression, pan. The evaluation below relies on the same order, with pan at
    // offset 2.
    std::vector<SweepResult> results(programs.size() * 3);
    std::vector<Task> tasks;
    for (size_t p = 0; p < programs.size(); ++p)
        for (int s = 0; s < 3; ++s)
            tasks.push_back([&, p, s](Workspace &ws) {
                // One task covers a whole sweep, 128 notes per engine, so there are just six
                // tasks, and more than six threads bring no further speed here.
                SweepResult &r = results[p * 3 + size_t(s)];
                const Sweep sweep = sweeps[s];
                for (int v = 0; v < 128; ++v) {
                    NoteSpec n;
                    n.program = programs[p].first;
                    n.hold = 344 * 64;
                    n.release = 0;
                    // All three controllers are sent for each note, not just the swept one, so
                    // that both engines start from the same values whatever their own reset state
                    // is. sweep and v are captured by value, since the function outlives the
                    // statement that creates it.
                    n.setup = [sweep, v](Engine &e) {
                        e.control(0, 7, sweep == Sweep::Volume ? v : 100);
                        e.control(0, 11, sweep == Sweep::Expression ? v : 127);
                        e.control(0, 10, sweep == Sweep::Pan ? v : 64);
                    };
                    // Just two numbers per note are kept. The audio is dropped right away, which
                    // keeps a sweep of 128 renders small.
                    auto sides = [](const Stereo &a) { return std::array<double, 2>{sideEnergy(a, 0), sideEnergy(a, 1)}; };
                    r.fluid[size_t(v)] = sides(playNote(ws.fluid(), n).audio);
                    for (Model m : gModels) r.kiv[int(m)][size_t(v)] = sides(playNote(ws.kiv(m), n).audio);
                }
            });
    runTasks(tasks, threads, path);

    const double frames = 344 * 64;
    // Both sides together hold 2 * 22016 samples, so the energy divided by that count is the mean
    // square, and its dB value is an RMS level that can be held against kSilentDb.
    auto absDb = [&](const std::array<double, 2> &e) { return toDb((e[0] + e[1]) / (2 * frames)); };
    std::printf("\n== 2. Controllers: %s (key 60 velocity 100, 0.5 s held; CC7 100, CC11 127, CC10 64 unless swept)\n",
                label.c_str());
    std::printf("   level relative to the same engine at value 127 (pan: each side relative to both sides at 64);\n");
    std::printf("   values where FluidSynth is below %.0f dBFS (pan: a side more than 40 dB down) are left out\n", kSilentDb);
    for (Model m : gModels) {
        const int k = int(m);
        double worstVolume[2] = {0, 0}, worstPan = 0;
        for (size_t p = 0; p < programs.size(); ++p) {
            for (int s = 0; s < 2; ++s) {
                const SweepResult &r = results[p * 3 + size_t(s)];
                // A constant level offset between the engines cancels against these references.
                // With FluidSynth at -22.0 dB for 127 and -33.8 for 64, and kiv at -20.0 and
                // -32.0, the falls are 11.8 and 12.0 dB: a difference of -0.2 dB, although kiv is
                // about 2 dB louder throughout.
                const double fRef = absDb(r.fluid[127]), kRef = absDb(r.kiv[k][127]);
                double worst = 0;
                int worstAt = -1, skipped = 0;
                for (int v = 0; v < 128; ++v) {
                    const double fl = absDb(r.fluid[size_t(v)]), kl = absDb(r.kiv[k][size_t(v)]);
                    // Written as a negation so that NaN is left out too, not only levels under the
                    // limit.
                    if (!(fl > kSilentDb)) {
                        ++skipped;
                        continue;
                    }
                    // kiv silent where FluidSynth sounds gives minus infinity. Once that is the
                    // worst value no later one replaces it, and the controller misses its target.
                    const double d = std::isfinite(kl) ? (kl - kRef) - (fl - fRef) : -kInf;
                    if (!(std::fabs(d) <= std::fabs(worst))) {
                        worst = d;
                        worstAt = v;
                    }
                }
                // Prints a dash for a value that the loop above leaves out, so that the table
                // shows no figure that had no part in the verdict.
                auto rel = [&](int v) {
                    if (!(absDb(r.fluid[size_t(v)]) > kSilentDb)) return std::string("-");
                    return fmt("%+.2f", (absDb(r.kiv[k][size_t(v)]) - kRef) - (absDb(r.fluid[size_t(v)]) - fRef));
                };
                std::printf("   kiv %-5s %-7s CC%-2d: at 127 kiv %+.2f dB from FluidSynth; relative: at 100 %s, at 64 %s, at 32 %s, at 1 %s dB; worst %+.2f dB at %d (%d values left out)\n",
                            modelName(m), programs[p].second.c_str(), s == 0 ? 7 : 11, kRef - fRef, rel(100).c_str(),
                            rel(64).c_str(), rel(32).c_str(), rel(1).c_str(), worst, worstAt, skipped);
                // The verdict covers both programs: the worst of piano and strings is kept for
                // each controller.
                worstVolume[s] = std::max(worstVolume[s], std::fabs(worst));
            }
            const SweepResult &r = results[p * 3 + 2];
            // The reference is the sum of both sides at the centre. A side that holds half of the
            // energy therefore reads -3.01 dB, and one that carries all of it after a full pan
            // reads 0 dB if the total stays the same.
            const double fCentre = r.fluid[64][0] + r.fluid[64][1], kCentre = r.kiv[k][64][0] + r.kiv[k][64][1];
            double worst = 0;
            int worstAt = -1, worstSide = 0;
            for (int v = 1; v < 128; ++v)
                for (int side = 0; side < 2; ++side) {
                    const double fl = toDb(r.fluid[size_t(v)][size_t(side)] / fCentre);
                    const double kl = toDb(r.kiv[k][size_t(v)][size_t(side)] / kCentre);
                    // A side far below the centre level is nearly inaudible, and a small absolute
                    // error there would be a huge one in dB. The test looks at FluidSynth's side
                    // only, so kiv losing a side that FluidSynth still plays counts as a miss.
                    if (!(fl > -40.0)) continue;
                    const double d = std::isfinite(kl) ? kl - fl : -kInf;
                    if (!(std::fabs(d) <= std::fabs(worst))) {
                        worst = d;
                        worstAt = v;
                        worstSide = side;
                    }
                }
            // The figures for the table are taken at fixed pan values without the -40 dB test, so
            // they can show larger differences than the worst value printed after them.
            auto side = [&](int v, int s) {
                return fmt("%+.2f", toDb(r.kiv[k][size_t(v)][size_t(s)] / kCentre) - toDb(r.fluid[size_t(v)][size_t(s)] / fCentre));
            };
            std::printf("   kiv %-5s %-7s CC10: left/right vs FluidSynth at 1: %s/%s, 32: %s/%s, 96: %s/%s, 127: %s/%s dB; worst %+.2f dB at %d %s\n",
                        modelName(m), programs[p].second.c_str(), side(1, 0).c_str(), side(1, 1).c_str(),
                        side(32, 0).c_str(), side(32, 1).c_str(), side(96, 0).c_str(), side(96, 1).c_str(),
                        side(127, 0).c_str(), side(127, 1).c_str(), worst, worstAt, worstSide ? "right" : "left");
            worstPan = std::max(worstPan, std::fabs(worst));
        }
        report.add("cc7.max_level_diff", label, m, fmt("%.2fdB", worstVolume[0]), "<=0.2dB", worstVolume[0] <= 0.2);
        report.add("cc11.max_level_diff", label, m, fmt("%.2fdB", worstVolume[1]), "<=0.2dB", worstVolume[1] <= 0.2);
        report.add("cc10.max_side_diff", label, m, fmt("%.2fdB", worstPan), "<=0.5dB", worstPan <= 0.5);
    }
}

// ---- 6. Effect sends -------------------------------------------------------------------

// FluidSynth renders the wet reverb and chorus, not what goes into them. Both
// units are linear, so the send g of a note follows from renders that differ
// only in an offset d added to the send generator of the channel: the wet
// level (the root of the energy) grows by level / g per unit of send, whatever
// the unit does to the sound. The renders at 0, +d and -d give that slope
// twice; where the send meets one of its limits (0 or 1) the offset is partly
// cut off and the slope on that side comes out smaller, so the larger one
// holds. kiv's per-voice sends go through the same estimate on the voices' own
// renders, so that a note whose voices send differently is weighted alike.
//
// FluidSynth's reverb sweeps its delays on a clock of its own that no reset
// sets back, so two renders in one instance meet it at different phases and
// differ by far more than the offset. The three renders therefore run in three
// instances that get the same calls and the same number of frames from their
// creation on, differing only in the offset.
constexpr double kSendOffset = 0.1; // generator units 100 (tenths of a percent)
// Sends below 1% of the voice (40 dB under it) are no send: the effects cannot
// make them heard, and the estimate from FluidSynth's wet output has about
// that much noise (a send of 0 reads back as up to 0.008).
constexpr double kNoSend = 0.01;
// Wet energy below this (an RMS near -140 dBFS over the render) is no sound at all.
constexpr double kNoWet = 1e-6;

// Takes the wet energies at offset 0, up and down. For a send of 0.25 and a unit gain they are
// 0.0625, 0.1225 and 0.0225: the level is 0.25, both slopes are 0.1 / 0.1 = 1, and the result is
// 0.25. For a send of 0.05 the downward render stops at 0 and gives a slope of 0.5; the upward one
// gives 1 and wins, so 0.05 comes out.
double sendFromEnergies(double e0, double eUp, double eDown) {
    // A note with a send of 0 still gets wet sound from the upward offset, so silence in all three
    // renders means that the note itself made no sound. NaN keeps that apart from a true send of
    // 0.
    if (!(std::max({e0, eUp, eDown}) > kNoWet)) return std::nan("");
    const double level = std::sqrt(e0);
    const double slope = std::max(std::sqrt(eUp) - level, level - std::sqrt(eDown)) / kSendOffset;
    // Has to come before the slope test: without any wet sound at offset 0 the slope can be 0 as
    // well, and the next test would take that for a send at its upper limit.
    if (!(level > 0.0)) return 0.0;
    // No send reaches past 1, where the level would grow by less than itself per unit: a slope
    // far below that means the send stands at its limit on both sides of the offset.
    if (!(slope > 0.5 * level)) return 1.0;
    // Noise in the energies can push the ratio a little above 1, which no send can be.
    return std::min(1.0, level / slope);
}

// valid is false only when kiv's sends couldn't be read at all. A note with no sound is valid: it
// carries NaN if its energies were measured, or zeros if kiv started no voice for it.
struct Sends {
    double reverb = 0, chorus = 0; // NaN: the note made no sound
    bool valid = false;
};

// The reverb's swept delays still move the estimate of a note whose layered
// voices send differently by up to 1.5 dB with the phase of the sweep the note
// meets: the energies are summed over notes started at several phases.
constexpr int kSendPhases = 4;

// The three instances differ in nothing but the values in offsets. Each call added for one of
// them, even one that seems to have no effect, must be made for all three, or their delay sweeps
// drift apart and the differences between the energies no longer come from the send.
Sends fluidSends(const std::array<FluidEngine *, 3> &fx, const NoteSpec &n) {
    const double offsets[3] = {0.0, kSendOffset, -kSendOffset};
    double r[3] = {0, 0, 0}, c[3] = {0, 0, 0};
    for (int phase = 0; phase < kSendPhases; ++phase)
    for (size_t i = 0; i < 3; ++i) {
        FluidEngine &e = *fx[i];
        e.reset();
        double scrapR = 0, scrapC = 0;
        // Moves the note to another phase of the sweep: the four rounds start 0, 2789, 5578 and
        // 8367 frames after the reset. What sounds during this time goes into the scrap variables
        // and not into the estimate.
        e.renderEffects(phase * 2789, &scrapR, &scrapC);
        e.select(n.channel, n.bank, n.program);
        if (n.setup) n.setup(e);
        // The generator counts in tenths of a percent, so an offset of 0.1 becomes 100. It is set
        // before the note-on, so that the note has it from its first frame. The instance at offset
        // 0 makes the same call with 0.
        fluid_synth_set_gen(e.synth(), n.channel, GEN_REVERBSEND, float(1000.0 * offsets[i]));
        fluid_synth_set_gen(e.synth(), n.channel, GEN_CHORUSSEND, float(1000.0 * offsets[i]));
        e.noteOn(n.channel, n.key, n.velocity);
        // Hold and release go into the same two sums, and these run on over all phases, so the
        // estimate rests on the energy of four whole notes.
        e.renderEffects(n.hold, &r[i], &c[i]);
        e.noteOff(n.channel, n.key);
        e.renderEffects(n.release, &r[i], &c[i]);
        // Takes the offset away again, because the instance stays in the workspace and plays the
        // next case.
        fluid_synth_set_gen(e.synth(), n.channel, GEN_REVERBSEND, 0.0f);
        fluid_synth_set_gen(e.synth(), n.channel, GEN_CHORUSSEND, 0.0f);
        // The tails die away in the same number of frames everywhere (the shortest room rings
        // for well under that), and what is left of the note is cut.
        e.renderEffects(kRate, &scrapR, &scrapC);
        fluid_synth_all_sounds_off(e.synth(), -1);
        // Another half second after the cut clears what the cut note left in the effects, so that
        // the next phase or case doesn't count it as its own.
        e.renderEffects(kRate / 2, &scrapR, &scrapC);
    }
    Sends s;
    s.reverb = sendFromEnergies(r[0], r[1], r[2]);
    s.chorus = sendFromEnergies(c[0], c[1], c[2]);
    s.valid = true;
    return s;
}

// Rebuilds what kiv's voices would feed into a reverb and a chorus: each voice is rendered alone,
// scaled by its send and added to a bus, and the bus energies go through the estimator used for
// FluidSynth. The mono output mode set here has to be undone before returning, because the
// workspace hands out the same engine for later stereo renders.
Sends kivSends(KivEngine &e, const NoteSpec &n) {
    Sends s;
    // Returns before the output mode is touched, with valid still false, which the caller shows as
    // not measured.
    if (!gAvail.ext.sends) return s;
    kiv *f = e.font();
    e.reset();
    // A send takes the voice before its pan, as one mono signal: the voices are rendered in
    // the mono output mode, which leaves the pan out.
    kiv_set_output(f, KIV_MONO, kRate, 0.0f);
    e.select(n.channel, n.bank, n.program);
    if (n.setup) n.setup(e);
    e.noteOn(n.channel, n.key, n.velocity);
    std::vector<int> slots;
    std::vector<float> reverb, chorus;
    for (int i = 0; i < f->voiceNum; ++i) {
        float r = 0, c = 0;
        // Slots with a negative presetIndex are not playing. The list is fixed right after the
        // note-on, so slot numbers, sends and the mask built below all describe this one note.
        if (f->voices[i].presetIndex >= 0 && kiv_voice_get_sends(f, i, &r, &c)) {
            slots.push_back(i);
            reverb.push_back(r);
            chorus.push_back(c);
        }
    }
    s.valid = true;
    constexpr int kBlock = 64;
    // Sized after the note-on, since voiceNum is what the loop above has just walked. The mask has
    // one byte per slot and is all zero between renders.
    std::vector<uint8_t> mask(size_t(f->voiceNum), 0);
    std::vector<float> voice(kBlock);
    // The reverb and chorus buses at the sends themselves, offset up and offset down.
    std::vector<double> bus(6 * kBlock);
    double energies[6] = {0, 0, 0, 0, 0, 0};
    const double offsets[3] = {0.0, kSendOffset, -kSendOffset};
    for (int done = 0; !slots.empty() && done < n.hold + n.release; done += kBlock) {
        // Compared for equality, so the release starts only if hold is a multiple of the 64-frame
        // block. With a hold of 22016 it falls at the start of block 344.
        if (done == n.hold) e.noteOff(n.channel, n.key);
        std::fill(bus.begin(), bus.end(), 0.0);
        for (size_t j = 0; j < slots.size(); ++j) {
            // Exactly one slot is enabled per render and cleared again straight after. A slot left
            // set would be rendered again in the pass of the next voice, which would advance it
            // twice within one block and mix it into the wrong send.
            mask[size_t(slots[j])] = 1;
            kiv_render_float_voices(f, voice.data(), kBlock, 0, mask.data());
            mask[size_t(slots[j])] = 0;
            // Buses 0 to 2 are the reverb at offsets 0, up and down, buses 3 to 5 the chorus in
            // the same order; b % 3 picks the offset. A reverb send of 0.95 goes into the upward
            // bus as 1.0, not 1.05.
            for (int b = 0; b < 6; ++b) {
                // The offset sends stop at 0 and 1, as FluidSynth's do.
                const double send = std::clamp(double(b < 3 ? reverb[j] : chorus[j]) + offsets[b % 3], 0.0, 1.0);
                for (int i = 0; i < kBlock; ++i) bus[size_t(b * kBlock + i)] += send * voice[size_t(i)];
            }
        }
        // Squared only after all voices have been added, because voices that share a bus can
        // reinforce or cancel each other. Summing the energies of single voices would miss that,
        // while FluidSynth's wet output includes it.
        for (int b = 0; b < 6; ++b)
            for (int i = 0; i < kBlock; ++i) energies[b] += bus[size_t(b * kBlock + i)] * bus[size_t(b * kBlock + i)];
    }
    // Back to stereo on the path that every measured note takes, ahead of both returns.
    kiv_set_output(f, KIV_STEREO_INTERLEAVED, kRate, 0.0f);
    if (slots.empty()) return s;
    s.reverb = sendFromEnergies(energies[0], energies[1], energies[2]);
    s.chorus = sendFromEnergies(energies[3], energies[4], energies[5]);
    return s;
}

// A kiv note without sound sends nothing.
double sendDiffDb(double kivSend, double fluidSend) {
    // NaN compares false, so a kiv note without sound counts as sending nothing. Two sends under
    // the limit agree and give 0 dB. Just one above it is a miss with the sign of the side that
    // sends. Otherwise 0.28 against 0.25 gives +0.98 dB, just inside the 1 dB target.
    const bool k = kivSend > kNoSend, f = fluidSend > kNoSend;
    if (!k && !f) return 0.0;
    if (k != f) return k ? kInf : -kInf;
    return 20.0 * std::log10(kivSend / fluidSend);
}

// fluid and kiv come from separate estimates on the same NoteSpec; kiv is indexed by the model.
struct SendCase {
    PresetId preset;
    int controllers = 0; // CC91 and CC93
    Sends fluid, kiv[2];
};

void measureSends(const std::string &path, const std::string &label, const std::vector<PresetId> &presets, int threads,
                  Report &report) {
    std::vector<SendCase> cases;
    // Every preset is measured twice: with both controllers at 0, which leaves the sends that come
    // from the font, and at 100, where the controllers' share is added.
    for (int cc : {0, 100})
        for (const PresetId &p : presets) {
            SendCase c;
            c.preset = p;
            c.controllers = cc;
            cases.push_back(c);
        }
    std::vector<Task> tasks;
    for (size_t i = 0; i < cases.size(); ++i)
        tasks.push_back([&, i](Workspace &ws) {
            SendCase &c = cases[i];
            NoteSpec n = noteOf(c.preset, c.preset.bank == 128 ? 38 : 60);
            n.hold = 344 * 64;
            n.release = 200 * 64;
            const int cc = c.controllers;
            // Channel and controller value are copied into the function, so it doesn't refer back
            // to the NoteSpec that holds it.
            n.setup = [cc, ch = n.channel](Engine &e) {
                e.control(ch, 91, cc);
                e.control(ch, 93, cc);
            };
            c.fluid = fluidSends(ws.fluidFx(), n);
            for (Model m : gModels) c.kiv[int(m)] = kivSends(ws.kiv(m), n);
        });
    runTasks(tasks, threads, path);

    std::printf("\n== 6. Effect sends: %s (key 60, drums 38, velocity 100; send 0..1 of the voice output)\n", label.c_str());
    for (int cc : {0, 100}) {
        std::vector<double> fr, fc;
        for (const SendCase &c : cases)
            if (c.controllers == cc && !std::isnan(c.fluid.reverb)) {
                fr.push_back(c.fluid.reverb);
                fc.push_back(c.fluid.chorus);
            }
        std::printf("   CC91 = CC93 = %3d: FluidSynth reverb send min %.3f median %.3f max %.3f; chorus send min %.3f median %.3f max %.3f\n",
                    cc, quantile(fr, 0), quantile(fr, 0.5), quantile(fr, 1), quantile(fc, 0), quantile(fc, 0.5),
                    quantile(fc, 1));
    }
    if (!gAvail.ext.sends) {
        std::printf("   TODO: this build of kiv gives no per-voice sends (kiv_voice_get_sends, kiv_render_float_voices): kiv's side is not measured\n");
        // Adds failing lines instead of leaving the measure out, so that a check run can't succeed
        // on something that was never measured.
        for (Model m : gModels) {
            report.add("sends.reverb_within_1dB", label, m, "n/a", "100%", false);
            report.add("sends.chorus_within_1dB", label, m, "n/a", "100%", false);
        }
        return;
    }
    for (Model m : gModels) {
        const int k = int(m);
        int ok[2] = {0, 0}, sounding = 0;
        std::vector<std::pair<double, const SendCase *>> worst;
        for (const SendCase &c : cases) {
            if (std::isnan(c.fluid.reverb)) continue; // no sound in FluidSynth: nothing to compare
            ++sounding;
            const double dr = sendDiffDb(c.kiv[k].reverb, c.fluid.reverb), dc = sendDiffDb(c.kiv[k].chorus, c.fluid.chorus);
            // An infinite difference, where one engine sends and the other doesn't, fails this
            // test like any large one.
            ok[0] += std::fabs(dr) <= 1.0;
            ok[1] += std::fabs(dc) <= 1.0;
            worst.push_back({std::max(std::fabs(dr), std::fabs(dc)), &c});
        }
        const double pr = sounding ? 100.0 * ok[0] / sounding : 0.0, pc = sounding ? 100.0 * ok[1] / sounding : 0.0;
        std::printf("   kiv %s: reverb send within 1 dB for %.1f%%, chorus send for %.1f%% of %d sounding cases (%zu in all)\n",
                    modelName(m), pr, pc, sounding, cases.size());
        std::sort(worst.begin(), worst.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        std::printf("     worst 5:  bank:prog name                 CC   reverb FS / kiv   chorus FS / kiv\n");
        for (size_t i = 0; i < worst.size() && i < 5; ++i) {
            const SendCase &c = *worst[i].second;
            std::printf("       %3d:%-3d %-20s %3d   %.3f / %.3f     %.3f / %.3f\n", c.preset.bank, c.preset.program,
                        c.preset.name.c_str(), c.controllers, c.fluid.reverb, c.kiv[k].reverb, c.fluid.chorus,
                        c.kiv[k].chorus);
        }
        if (m == Model::Basic)
            std::printf("     (the basic model has no effect sends: kiv_voice_get_sends gives 0, so only presets that send nothing match)\n");
        // The target is met only if every sounding case agrees. The share is then exactly 100, so
        // comparing with >= is reliable; without sounding cases it is 0 and fails.
        report.add("sends.reverb_within_1dB", label, m, fmt("%.1f%%", pr), "100%", pr >= 100.0);
        report.add("sends.chorus_within_1dB", label, m, fmt("%.1f%%", pc), "100%", pc >= 100.0);
    }
}

// ---- 7. Songs -------------------------------------------------------------------------

struct SongEvent {
    // The event's own time in output frames. Rounding to FluidSynth's blocks happens only in
    // playSong, so the song itself keeps the exact time.
    uint64_t frame;
    kivmidi::MidiEvent event;
};

void dispatch(Engine &e, const kivmidi::MidiEvent &ev) {
    using kivmidi::EventKind;
    const int ch = ev.channel & 15;
    switch (ev.kind) {
    case EventKind::NoteOn:
        // MIDI allows a note-on with velocity 0 as a note-off; passed on as a note-on it might
        // start a note instead of ending one.
        if (ev.data2 == 0)
            e.noteOff(ch, ev.data1);
        else
            e.noteOn(ch, ev.data1, ev.data2);
        break;
    case EventKind::NoteOff: e.noteOff(ch, ev.data1); break;
    case EventKind::ControlChange: e.control(ch, ev.data1, ev.data2); break;
    // Goes through program() and not select(), because a program change names no bank: the bank
    // comes from controller messages the song sent earlier.
    case EventKind::ProgramChange: e.program(ch, ev.data1); break;
    case EventKind::PitchBend: e.pitchBend(ch, int(ev.value)); break;
    case EventKind::ChannelPressure: e.channelPressure(ch, ev.data1); break;
    default: break; // key pressure and tempo play no part here
    }
}

// FluidSynth renders whole blocks of 64 frames and applies a message at the
// start of the block after it: songs are played with every event on that
// grid in both engines, so that notes start at the same frame. (kiv applies
// a message at its own frame; a key struck again while its last note rings
// would otherwise meet that note at another phase.)
constexpr uint64_t kFluidBlock = 64;
// Rounds up, never down, so no event comes early: 0 stays 0, 1 becomes 64, 64 stays 64 and 65
// becomes 128.
uint64_t onFluidGrid(uint64_t frame) { return (frame + kFluidBlock - 1) / kFluidBlock * kFluidBlock; }

// Plays the events in both engines alike: channels at program 0 (channel 9
// drums), each event before the frame it falls on (on FluidSynth's grid); at
// endFrame every channel lifts its pedal and releases its notes, and a tail
// follows.
Stereo playSong(Engine &e, const std::vector<SongEvent> &events, uint64_t endFrame, uint64_t tailFrames) {
    e.reset();
    for (int ch = 0; ch < 16; ++ch) e.program(ch, 0);
    Stereo out;
    out.reserve(2 * size_t(endFrame + tailFrames));
    uint64_t frame = 0;
    size_t next = 0;
    while (frame < endFrame) {
        for (; next < events.size() && onFluidGrid(events[next].frame) <= frame; ++next) dispatch(e, events[next].event);
        // With events at 10 and 70 and an end at 200, it renders 64 frames, sends the first,
        // renders 64, sends the second and renders the last 72. An event whose rounded frame
        // reaches endFrame is not sent: one at 195 would fall on 256.
        const uint64_t until = next < events.size() ? std::min(onFluidGrid(events[next].frame), endFrame) : endFrame;
        if (until > frame) e.render(out, int(until - frame));
        frame = std::max(until, frame);
    }
    for (int ch = 0; ch < 16; ++ch) {
        // The pedal goes up before the notes are released. In the other order a held pedal would
        // keep the released notes sounding into the tail.
        e.control(ch, 64, 0);
        e.control(ch, 123, 0);
    }
    e.render(out, int(tailFrames));
    return out;
}

struct Song {
    std::string name;
    std::vector<SongEvent> events;
    uint64_t endFrame = 0;
    // Serves two purposes: its keys are the channels that get a solo render, its values are
    // printed beside them.
    std::map<int, int> programs; // channel -> first program
};

// Returns false for a file that can't be opened or parsed, and leaves song as it was in both
// cases. The events come out merged from all tracks, with their times already converted to frames,
// so tempo events have no work left to do.
bool loadSong(const std::string &path, double maxSeconds, Song &song) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kivmidi::MidiSong merged;
    try {
        merged = kivmidi::mergeTracks(kivmidi::parseMidiFile(bytes), kRate);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "compare_fluidsynth: %s: %s\n", path.c_str(), e.what());
        return false;
    }
    song.name = fontLabel(path);
    // At the default of 30 s the limit is 1323000 frames; a shorter song keeps its own length.
    song.endFrame = std::min<uint64_t>(merged.endFrame, uint64_t(maxSeconds * kRate));
    for (const kivmidi::TimedEvent &t : merged.events) {
        if (t.frame >= song.endFrame || t.event.kind == kivmidi::EventKind::Tempo) continue;
        song.events.push_back({t.frame, t.event});
        // emplace doesn't overwrite, so the first entry of a channel stays. A channel that plays
        // before its first program change is recorded with program 0, the one playSong starts it
        // with. A channel with controllers alone gets no entry and no solo render.
        if (t.event.kind == kivmidi::EventKind::ProgramChange) song.programs.emplace(t.event.channel, t.event.data1);
        if (t.event.kind == kivmidi::EventKind::NoteOn) song.programs.emplace(t.event.channel, 0);
    }
    return true;
}

void measureSongs(const std::string &path, const std::string &label, const std::vector<Song> &songs, int threads,
                  Report &report) {
    constexpr uint64_t kTail = 2 * kRate;
    // The whole mix is kept; of a solo channel only its energy.
    struct Render {
        size_t song = 0;
        int channel = -1; // -1: every channel
        Stereo fluid, kiv[2];
        double fluidEnergy = 0, kivEnergy[2] = {0, 0};
    };
    // Each song contributes its full mix followed by one solo per channel: a song with 5 channels
    // makes 6 renders. The list is complete before any task takes a reference into it.
    std::vector<Render> renders;
    for (size_t s = 0; s < songs.size(); ++s) {
        Render full;
        full.song = s;
        renders.push_back(full);
        for (const auto &entry : songs[s].programs) {
            Render solo;
            solo.song = s;
            solo.channel = entry.first;
            renders.push_back(solo);
        }
    }
    std::vector<Task> tasks;
    for (size_t i = 0; i < renders.size(); ++i)
        tasks.push_back([&, i](Workspace &ws) {
            Render &r = renders[i];
            const Song &song = songs[r.song];
            std::vector<SongEvent> events;
            // A solo render plays the whole song length with the other channels' events removed,
            // so its energy covers the same number of frames in both engines.
            for (const SongEvent &e : song.events)
                if (r.channel < 0 || e.event.channel == r.channel) events.push_back(e);
            Stereo a = playSong(ws.fluid(), events, song.endFrame, kTail);
            r.fluidEnergy = energy(a);
            // Stereo float for 30 s plus the tail takes about 11 MB per render, so the audio is
            // kept only where the comparison by seconds needs it.
            if (r.channel < 0) r.fluid = std::move(a);
            for (Model m : gModels) {
                Stereo b = playSong(ws.player(m), events, song.endFrame, kTail);
                r.kivEnergy[int(m)] = energy(b);
                if (r.channel < 0) r.kiv[int(m)] = std::move(b);
            }
        });
    runTasks(tasks, threads, path);

    for (size_t s = 0; s < songs.size(); ++s) {
        const Song &song = songs[s];
        std::printf("\n== 7. Song %s: %s (%.1f s of events, %zu events, %zu channels, 2 s tail)\n", song.name.c_str(),
                    label.c_str(), double(song.endFrame) / kRate, song.events.size(), song.programs.size());
        for (Model m : gModels) {
            const int k = int(m);
            // Always finds an entry, since one render with channel -1 was added for each song, so
            // the result can be dereferenced directly.
            const Render &full = *std::find_if(renders.begin(), renders.end(),
                                               [&](const Render &r) { return r.song == s && r.channel < 0; });
            std::vector<double> absDiffs, diffs;
            // Integer division: a last second that isn't complete is left out.
            const size_t seconds = frameCount(full.fluid) / kRate;
            for (size_t sec = 0; sec < seconds; ++sec) {
                const double f = rmsDb(full.fluid, sec * kRate, (sec + 1) * kRate);
                const double kl = rmsDb(full.kiv[k], sec * kRate, (sec + 1) * kRate);
                // Quiet seconds of the FluidSynth render are left out, since small residues there
                // would give large differences in dB. A second that is loud in FluidSynth and
                // silent in kiv does count, as minus infinity.
                if (!(f > -60.0)) continue;
                const double d = std::isfinite(kl) ? kl - f : -kInf;
                diffs.push_back(d);
                absDiffs.push_back(std::fabs(d));
            }
            const double p95 = quantile(absDiffs, 0.95);
            std::printf("   kiv %-5s: whole mix %+.2f dB; per second (%zu s above -60 dBFS): median %+.2f dB, 95th percentile of |diff| %.2f dB\n",
                        modelName(m), rmsDb(full.kiv[k]) - rmsDb(full.fluid), diffs.size(), quantile(diffs, 0.5), p95);
            double worstChannel = 0;
            std::string line;
            for (const Render &r : renders) {
                if (r.song != s || r.channel < 0) continue;
                // Both renders have the same number of frames, so the difference of the energies
                // in dB is the difference of the RMS levels.
                const double d = toDb(r.kivEnergy[k]) - toDb(r.fluidEnergy);
                const double fluidRms = toDb(r.fluidEnergy / (2.0 * double(frameCount(full.fluid))));
                // A channel that FluidSynth plays below the silence limit is still printed, but
                // has no say in the verdict.
                if (fluidRms > kSilentDb) worstChannel = std::max(worstChannel, std::fabs(d));
                line += fmt(" ch%.0f", r.channel + 1) + fmt("(p%.0f)", song.programs.at(r.channel)) + fmt(" %+.1f", d);
            }
            std::printf("     solo channels, kiv - FluidSynth in dB:%s\n", line.c_str());
            report.add("song." + song.name + ".p95_second_diff", label, m, fmt("%.2fdB", p95), "<=1.5dB", p95 <= 1.5);
            report.add("song." + song.name + ".max_channel_diff", label, m, fmt("%.2fdB", worstChannel), "<=2dB",
                       worstChannel <= 2.0);
        }
    }
}

// ---- Test font: vibrato, filter, envelopes, send estimator ---------------------------

enum TestPreset {
    kVibratoPreset = 0, // a sine at 441 Hz with a 5 Hz vibrato LFO of no depth of its own
    kFilterQ0Preset = 1,
    kFilterQ100Preset = 2,
    kFilterQ200Preset = 3,
    kFilterOpenPreset = 4, // white noise, no filter generators
    kDecayPreset = 5,      // a sine with a 2 s decay towards -100 dB
    kReleasePreset = 6,    // a sine at full sustain with a 1 s release
    kSendsPreset = 7,      // reverb send 25%, chorus send 50%
};

// Gives the same bytes on every run: the noise comes from a generator with a fixed seed. main
// calls it too, to find out whether the sf2 model can be selected, so it works without any
// installed font.
std::vector<uint8_t> buildTestFont() {
    using namespace sf2;
    Font font;
    // 441 periods of 100 samples: the loop closes on a whole period.
    std::vector<int16_t> sine(44100);
    // 100 samples per period at 44100 Hz are 441 Hz, and the root key 69 means that a note on key
    // 69 plays the samples at their own rate, without transposition.
    for (size_t i = 0; i < sine.size(); ++i) sine[i] = int16_t(std::lround(16000.0 * std::sin(2.0 * kPi * double(i % 100) / 100.0)));
    std::vector<int16_t> noise(2 * 44100);
    uint32_t state = 12345;
    for (int16_t &v : noise) {
        state = state * 1664525u + 1013904223u;
        // The upper 16 bits of the state, centred on zero, range from -32768 to 32767; divided by
        // 3 they stay within about 10922.
        v = int16_t(int32_t(state >> 16) - 32768) / 3;
    }
    const int sineId = font.addSample("sine", sine, 44100, 69);
    const int noiseId = font.addSample("noise", noise, 44100, 60);
    auto preset = [&](int number, const char *name, int sample, std::vector<Gen> gens) {
        Instrument inst;
        inst.name = name;
        Zone z;
        z.gens = std::move(gens);
        // The loop mode and the sample are added after the preset's own generators, because the
        // SoundFont format wants sampleID as the last generator of an instrument zone.
        z.gens.push_back(Gen(sampleModes, 1));
        z.gens.push_back(Gen(sampleID, sample));
        inst.zones.push_back(z);
        font.addPresetOver(inst, name, 0, uint16_t(number));
    };
    // LFO rates are given in cents above 8.176 Hz: 1200 * log2(5 / 8.176) is -851 after rounding.
    const int fiveHz = int(std::lround(1200.0 * std::log2(5.0 / 8.176)));
    preset(kVibratoPreset, "vibrato", sineId, {Gen(freqVibLFO, fiveHz), Gen(delayVibLFO, -12000)});
    // The cutoff uses the same scale: 9000 cents are 7.5 octaves above 8.176 Hz, or 1480 Hz. Q is
    // in tenths of a dB, so the three filter presets have 0, 10 and 20 dB.
    preset(kFilterQ0Preset, "filter q0", noiseId, {Gen(initialFilterFc, 9000), Gen(initialFilterQ, 0)});
    preset(kFilterQ100Preset, "filter q100", noiseId, {Gen(initialFilterFc, 9000), Gen(initialFilterQ, 100)});
    preset(kFilterQ200Preset, "filter q200", noiseId, {Gen(initialFilterFc, 9000), Gen(initialFilterQ, 200)});
    preset(kFilterOpenPreset, "filter open", noiseId, {});
    // Times are in timecents: 1200 means 2 s, -12000 about 1 ms. A sustain of 1000 is 100 dB down,
    // so the decay runs through the whole range that the slope is fitted to.
    preset(kDecayPreset, "decay", sineId,
           {Gen(attackVolEnv, -12000), Gen(holdVolEnv, -12000), Gen(decayVolEnv, 1200), Gen(sustainVolEnv, 1000)});
    preset(kReleasePreset, "release", sineId, {Gen(attackVolEnv, -12000), Gen(sustainVolEnv, 0), Gen(releaseVolEnv, 0)});
    preset(kSendsPreset, "sends", noiseId, {Gen(reverbEffectsSend, 250), Gen(chorusEffectsSend, 500)});
    return write(font);
}

// Exists because the engines are given a path. The file lives as long as the object, and an empty
// path tells the caller that it couldn't be written.
struct TempFile {
    std::string path;
    explicit TempFile(const std::vector<uint8_t> &bytes) {
        // A writable array and not a pointer to a literal, because mkstemp replaces the six X's in
        // place.
        char name[] = "/tmp/kiv-peer-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        path = name;
        const bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
        ::close(fd);
        if (!written) path.clear();
    }
    ~TempFile() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

// measures is a set of bits: 1 vibrato, 2 filter, 4 envelope, 8 sends; main builds it with the
// same values. Everything runs on the calling thread with a single workspace.
void measureTestFont(int measures, Report &report) {
    const std::vector<uint8_t> bytes = buildTestFont();
    TempFile file(bytes);
    if (file.path.empty()) {
        std::fprintf(stderr, "compare_fluidsynth: cannot write the test font\n");
        return;
    }
    // Declared after the bytes and the file, so it is destroyed before them: its engines borrow
    // the one and were opened from the other.
    Workspace ws(file.path, &bytes);
    const std::string label = "testfont";

    if (measures & 1) {
        std::printf("\n== 3. Vibrato (test font: a 441 Hz sine, 5 Hz vibrato LFO with no depth of its own; key 69, velocity 127)\n");
        std::printf("   peak pitch deviation in cents from the period of each cycle, 0.3 s .. 1.5 s into the note\n");
        // A source without a measure name is printed as a baseline and adds no summary line. apply
        // returns false when the engine has no way to take the message.
        struct Source {
            const char *name, *measure;
            std::function<bool(Engine &)> apply;
        };
        const Source sources[] = {
            {"none", nullptr, [](Engine &) { return true; }},
            {"CC1 127", "vibrato.cc1_cents_diff", [](Engine &e) { e.control(0, 1, 127); return true; }},
            {"pressure 127", "vibrato.pressure_cents_diff", [](Engine &e) { return e.channelPressure(0, 127); }},
        };
        for (const Source &src : sources) {
            NoteSpec n;
            n.program = kVibratoPreset;
            n.key = 69;
            n.velocity = 127;
            n.hold = int(1.5 * kRate);
            n.release = 0;
            bool applied = true;
            // apply stands first so that it runs whatever the flag holds. The flag is captured by
            // reference, which lets the loop below learn after the render whether the message was
            // taken.
            n.setup = [&](Engine &e) { applied = src.apply(e) && applied; };
            auto deviation = [&](Engine &e) {
                const Stereo a = playNote(e, n).audio;
                return pitchDeviationCents(pitchTrackCents(a, size_t(0.3 * kRate), frameCount(a)));
            };
            const double fluid = deviation(ws.fluid());
            std::printf("   %-12s FluidSynth %6.2f", src.name, fluid);
            for (Model m : gModels) {
                // Set again for each model, because the flag can only go from true to false during
                // a render.
                applied = true;
                const double k = deviation(ws.kiv(m));
                if (!applied) {
                    std::printf("   kiv %s: TODO, this build has no kiv_channel_set_pressure", modelName(m));
                    if (src.measure) report.add(src.measure, label, m, "n/a", "<=3cents", false);
                    continue;
                }
                std::printf("   kiv %s %6.2f (%+.2f)", modelName(m), k, k - fluid);
                if (src.measure)
                    report.add(src.measure, label, m, fmt("%.2fcents", std::fabs(k - fluid)), "<=3cents",
                               std::fabs(k - fluid) <= 3.0);
            }
            std::printf("\n");
        }
    }

    if (measures & 2) {
        std::printf("\n== 4. Filter (test font: white noise, Fc 1480 Hz; key 60 at the sample's rate, velocity 127)\n");
        std::printf("   response in dB: power in a sixth of an octave around each frequency, relative to the same engine unfiltered\n");
        const double freqs[] = {100.0, 1480.0, 2960.0, 5920.0};
        auto spectrum = [&](Engine &e, int program) {
            NoteSpec n;
            n.program = program;
            n.key = 60;
            n.velocity = 127;
            n.hold = int(1.5 * kRate);
            n.release = 0;
            const Stereo a = playNote(e, n).audio;
            return meanSpectrum(a, size_t(0.1 * kRate), frameCount(a));
        };
        std::vector<std::vector<double>> fluid;
        std::vector<std::vector<double>> kivs[2];
        // The open preset must come first: entry 0 is the reference, and the three filter presets
        // follow at index q + 1.
        for (int p : {kFilterOpenPreset, kFilterQ0Preset, kFilterQ100Preset, kFilterQ200Preset}) {
            fluid.push_back(spectrum(ws.fluid(), p));
            for (Model m : gModels) kivs[int(m)].push_back(spectrum(ws.kiv(m), p));
        }
        std::printf("   Q cB  engine        100 Hz   1480 Hz  2960 Hz  5920 Hz\n");
        double worst[2] = {0, 0};
        for (int q = 0; q < 3; ++q) {
            std::printf("   %3d   FluidSynth  ", q * 100);
            for (double hz : freqs) std::printf(" %+7.2f ", bandDb(fluid[size_t(q) + 1], hz) - bandDb(fluid[0], hz));
            std::printf("\n");
            for (Model m : gModels) {
                const int k = int(m);
                std::printf("         kiv %-5s   ", modelName(m));
                for (double hz : freqs) {
                    // Each engine is compared with its own unfiltered render, so the noise's
                    // spectrum and any difference in overall level drop out, and only the filter's
                    // response is left.
                    const double kr = bandDb(kivs[k][size_t(q) + 1], hz) - bandDb(kivs[k][0], hz);
                    const double fr = bandDb(fluid[size_t(q) + 1], hz) - bandDb(fluid[0], hz);
                    std::printf(" %+7.2f ", kr);
                    worst[k] = std::max(worst[k], std::fabs(kr - fr));
                }
                std::printf("\n");
            }
        }
        for (Model m : gModels)
            report.add("filter.max_response_diff", label, m, fmt("%.2fdB", worst[int(m)]), "<=0.5dB", worst[int(m)] <= 0.5);
    }

    if (measures & 4) {
        std::printf("\n== 5. Envelope slopes (test font, 441 Hz sine; level per 400-frame block, fit from 6 dB to 46 dB down)\n");
        constexpr size_t kBlock = 400;
        // Slopes are in dB per second and negative for a falling level. voiceEndDb is relative to
        // the sustain level; voiceEndSeconds stays at -1 if the voice outlasts the render.
        struct Slope {
            double decay, release, voiceEndSeconds, voiceEndDb;
        };
        auto slopes = [&](Engine &e) {
            Slope s{};
            NoteSpec n;
            n.key = 69;
            n.velocity = 127;
            n.program = kDecayPreset;
            n.hold = 3 * kRate;
            n.release = 0;
            const std::vector<double> decay = envelopeDb(playNote(e, n).audio, kBlock);
            // The fit starts at the loudest block, which skips the attack, and runs from 6 to 46
            // dB below it: clear of the rounded top and well above the silence at the end.
            const size_t peak = size_t(std::max_element(decay.begin(), decay.end()) - decay.begin());
            s.decay = slopeDbPerSecond(decay, kBlock, peak, decay[peak] - 6, decay[peak] - 46);
            // The release, rendered in 64-frame blocks to see when the engine ends the voice.
            e.reset();
            e.select(0, 0, kReleasePreset);
            e.noteOn(0, 69, 127);
            Stereo a;
            e.render(a, 344 * 64);
            // Measured over the last 400 frames before the note-off, when the level has settled,
            // as the zero point for the release.
            const double sustainDb = rmsDb(a, frameCount(a) - kBlock, frameCount(a));
            e.noteOff(0, 69);
            const size_t off = frameCount(a);
            s.voiceEndSeconds = -1;
            // 2756 blocks, about 4 s, for a release of 1 s. The loop goes on after the voice has
            // ended, because the envelope below is taken from the whole buffer.
            for (int b = 0; b < 4 * kRate / 64; ++b) {
                e.render(a, 64);
                if (s.voiceEndSeconds < 0 && e.activeVoices() == 0) {
                    s.voiceEndSeconds = double(frameCount(a) - off) / kRate;
                    // Takes the block before the last one. The voice ended somewhere inside the
                    // last block, so part of that block may be silence and would read too low.
                    s.voiceEndDb = rmsDb(a, frameCount(a) - 128, frameCount(a) - 64) - sustainDb;
                }
            }
            const std::vector<double> rel = envelopeDb(a, kBlock);
            // The note-off falls at frame 22016, inside block 55 of 400 frames, so the fit starts
            // with block 56, the first that lies wholly in the release.
            s.release = slopeDbPerSecond(rel, kBlock, off / kBlock + 1, sustainDb - 6, sustainDb - 46);
            return s;
        };
        const Slope f = slopes(ws.fluid());
        std::printf("   decay 2 s to -100 dB:  FluidSynth %7.2f dB/s (96 dB over the decay time gives -48.00)\n", f.decay);
        std::printf("   release 1 s:           FluidSynth %7.2f dB/s (96 dB over the release time gives -96.00); voice ends %.3f s after note-off, %.1f dB down\n",
                    f.release, f.voiceEndSeconds, f.voiceEndDb);
        for (Model m : gModels) {
            const Slope k = slopes(ws.kiv(m));
            // Both slopes are negative, so their ratio is positive: -49 against -48 dB/s gives
            // +2.1%, a steeper fall in kiv.
            const double dd = 100.0 * (k.decay / f.decay - 1.0), dr = 100.0 * (k.release / f.release - 1.0);
            std::printf("   kiv %-5s: decay %7.2f dB/s (%+.1f%%), release %7.2f dB/s (%+.1f%%); voice ends %.3f s after note-off, %.1f dB down\n",
                        modelName(m), k.decay, dd, k.release, dr, k.voiceEndSeconds, k.voiceEndDb);
            report.add("envelope.decay_slope_diff", label, m, fmt("%.1f%%", std::fabs(dd)), "<=2%", std::fabs(dd) <= 2.0);
            report.add("envelope.release_slope_diff", label, m, fmt("%.1f%%", std::fabs(dr)), "<=2%", std::fabs(dr) <= 2.0);
        }
    }

    // A test of the estimator itself: the font's sends are known and the controllers are 0, so the
    // printed values can be held against 0.250 and 0.500. It adds no summary line.
    if (measures & 8) {
        std::printf("\n== 6. Send estimate on the test font (generators: reverb 0.250, chorus 0.500; CC91 = CC93 = 0)\n");
        NoteSpec n;
        n.program = kSendsPreset;
        n.key = 60;
        n.hold = 344 * 64;
        n.release = 200 * 64;
        n.setup = [](Engine &e) {
            e.control(0, 91, 0);
            e.control(0, 93, 0);
        };
        const Sends f = fluidSends(ws.fluidFx(), n);
        std::printf("   FluidSynth reverb %.3f chorus %.3f", f.reverb, f.chorus);
        for (Model m : gModels) {
            const Sends k = kivSends(ws.kiv(m), n);
            if (k.valid)
                std::printf("   kiv %s reverb %.3f chorus %.3f", modelName(m), k.reverb, k.chorus);
            else
                std::printf("   kiv %s: TODO, no per-voice sends in this build", modelName(m));
        }
        std::printf("\n");
    }
}

// A font that isn't installed gives an empty path and is dropped. The order here is the order of
// the report.
std::vector<std::string> installedFonts() {
    std::vector<std::string> fonts;
    for (const std::string &p : {kivtest::fluidR3Path(), kivtest::timGm6mbPath(), kivtest::museScoreLitePath()})
        if (!p.empty()) fonts.push_back(p);
    return fonts;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"kiv (basic and sf2 models) side by side with libfluidsynth"};
    std::vector<std::string> fonts, songPaths;
    // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1;
    // the upper bound of 4 applies to the default only.
    int threads = int(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    std::string measureList = "presets,controllers,vibrato,filter,envelope,sends,songs";
    double songSeconds = 30.0;
    bool check = false;
    app.add_option("--font", fonts, "SoundFont to measure (repeatable; default: the installed GM fonts)");
    app.add_option("--song", songPaths, "MIDI song to compare (repeatable; default: kiv/examples/demo.mid and gm_songs.py's pop.mid)");
    app.add_option("--threads", threads, "worker threads")->check(CLI::Range(1, 64));
    std::string fluidInterp = "4point";
    std::string kivInterp = "auto";
    app.add_option("--kiv-interpolation", kivInterp, "kiv's interpolation: auto (the model's own), linear, cubic or sinc")
        ->check(CLI::IsMember({"auto", "linear", "cubic", "sinc"}));
    app.add_option("--fluid-interpolation", fluidInterp, "FluidSynth's interpolation: 4point (its default) or linear")
        ->check(CLI::IsMember({"4point", "linear"}));
    app.add_option("--measures", measureList, "comma-separated subset of " + measureList);
    app.add_option("--song-seconds", songSeconds, "events of each song played, seconds")->check(CLI::PositiveNumber);
    app.add_flag("--check", check, "exit 1 when a target of the sf2 model fails");
    CLI11_PARSE(app, argc, argv);
    // Both interpolation settings are process-wide values, written here before the first engine is
    // created and before any thread runs.
    fluidInterpolation() = fluidInterp == "linear" ? FLUID_INTERP_LINEAR : FLUID_INTERP_4THORDER;
    peer::kivInterpolation() = kiv_interpolation_from_name(kivInterp.c_str());

    std::set<std::string> measures;
    {
        // The set ignores order and repetition. A name that matches no measure has no effect,
        // since the code only asks for the names it knows.
        std::stringstream ss(measureList);
        for (std::string m; std::getline(ss, m, ',');) measures.insert(m);
    }
    auto wanted = [&](const char *m) { return measures.count(m) > 0; };

    quietFluidSynth();
    gAvail.ext = extSupport();
    if (fonts.empty()) fonts = installedFonts();
    {
        std::vector<std::string> found;
        for (const std::string &f : fonts) {
            if (std::ifstream(f).good())
                found.push_back(f);
            else
                std::printf("# skipping %s: no such font\n", f.c_str());
        }
        fonts = found;
    }
    if (songPaths.empty()) {
        songPaths.push_back(std::string(KIV_SOURCE_DIR) + "/kiv/examples/demo.mid");
#ifdef KIV_PEER_SONG_DIR
        songPaths.push_back(std::string(KIV_PEER_SONG_DIR) + "/pop.mid");
#endif
    }

    // The sf2 model is measured when the library can select it.
    gModels = {Model::Basic};
    {
        const std::vector<uint8_t> bytes = buildTestFont();
        // Probes the library with the font from memory, so the answer depends on neither an
        // installed font nor a writable directory. This must happen before the first measure,
        // since they all loop over gModels.
        KivEngine k("", &bytes);
        gAvail.sf2 = k.ok() && k.setModel(Model::Sf2);
    }
    if (gAvail.sf2) gModels.push_back(Model::Sf2);
    std::printf("# kiv side by side with libfluidsynth %s, 44100 Hz stereo float, dry; %d threads\n", fluid_version_str(),
                threads);
    std::printf("# kiv models measured: basic%s\n",
                gAvail.sf2 ? ", sf2" : " (the sf2 model cannot be selected in this build: kiv_set_model is missing or refuses it)");
    std::printf("# FluidSynth: reverb and chorus off, gain 1.0, %s interpolation, polyphony 1024; channels at their reset state\n", fluidInterpolation() == FLUID_INTERP_LINEAR ? "linear" : "4-point");
    std::printf("# kiv: kiv.h channel calls, velocity v / 127, global gain 0 dB; channels at the model's reset state\n");

    Report report;
    // The sends measure runs twice: here as a test of the estimate on known sends, and later on
    // every real font.
    const int testMeasures = (wanted("vibrato") ? 1 : 0) | (wanted("filter") ? 2 : 0) | (wanted("envelope") ? 4 : 0) |
                             (wanted("sends") ? 8 : 0);
    if (testMeasures) measureTestFont(testMeasures, report);

    // Loaded once and then shared read-only by the workers for all fonts.
    std::vector<Song> songs;
    if (wanted("songs"))
        for (const std::string &p : songPaths) {
            Song s;
            if (loadSong(p, songSeconds, s))
                songs.push_back(std::move(s));
            else
                std::printf("# skipping song %s: cannot read it\n", p.c_str());
        }

    if (fonts.empty()) std::printf("# no General MIDI font found: the per-font measures are skipped\n");
    for (const std::string &path : fonts) {
        const std::string label = fontLabel(path);
        const std::vector<PresetId> presets = gmPresets(path);
        if (presets.empty()) {
            std::printf("# skipping %s: kiv cannot load it\n", path.c_str());
            continue;
        }
        if (wanted("presets")) measurePresets(path, label, presets, threads, report);
        if (wanted("controllers")) measureControllers(path, label, threads, report);
        if (wanted("sends")) measureSends(path, label, presets, threads, report);
        if (!songs.empty()) measureSongs(path, label, songs, threads, report);
    }

    if (!gAvail.sf2)
        report.lines.push_back({"sf2_model_available", "-", "sf2", "no", "yes", false});
    std::printf("\n# summary: measure font model value target result\n");
    bool sf2Failed = false;
    for (const SummaryLine &l : report.lines) {
        std::printf("%s %s %s %s %s %s\n", l.measure.c_str(), l.font.c_str(), l.model.c_str(), l.value.c_str(),
                    l.target.c_str(), l.pass ? "pass" : "FAIL");
        // Only failures of the sf2 model count for the exit status; the basic model's are printed
        // for information.
        if (l.model == "sf2" && !l.pass) sf2Failed = true;
    }
    // Tested before the failures, so a check run without any font ends with 77 even if lines of
    // the test font failed. Outside check mode the status is 0 in both cases.
    if (check && fonts.empty()) return 77;
    return check && sf2Failed ? 1 : 0;
}
