// glide_fluidsynth: portamento in kiv_midi (sf2 model) beside libfluidsynth,
// measured the same way in both: a font whose one sample is a rising ramp, so
// that the output's slope is the playback rate. The pitch at a time is the
// slope over the 64 frames from there, in cents above the same note's steady
// slope a fifth (or octave) lower. Prints one table row per engine and case;
// then the level of a legato note in mono mode, FluidSynth's default legato
// (multi-retrigger) beside kiv's legato modes, on a constant sample with a
// 0.1 s attack and a decay to -20 dB.
//
// Usage: glide_fluidsynth
#include "kiv/kiv_ext.h"
#include "kiv/kiv_midi.h"
#include "support/sf2_writer.h"

#include <fluidsynth.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kFrames = 64 * 690; // about a second per case, in whole blocks
const int kTimesMs[] = {50, 100, 150, 200, 250};

// The ramp climbs one step per sample over the whole 16-bit range; at 22050
// Hz it lasts about three seconds at the root key.
std::vector<uint8_t> rampFont() {
    sf2::Font f;
    std::vector<int16_t> ramp;
    for (int i = -32768; i < 32768; ++i) ramp.push_back(static_cast<int16_t>(i));
    sf2::Instrument inst;
    inst.name = "ramp";
    sf2::Zone z;
    z.gens.push_back(sf2::Gen(sf2::sampleID, f.addSample("ramp", ramp, 22050, 60)));
    inst.zones.push_back(z);
    f.addPresetOver(inst, "ramp", 0, 0);
    return sf2::write(f);
}

struct Event {
    int frame;
    uint8_t status, data1, data2;
};

struct Case {
    const char *name;
    std::vector<Event> events;
    int onset;   // the frame the gliding note starts
    int baseKey; // the key whose steady slope is 0 cents
    int subtractKey; // a key sounding steadily beside the glide whose slope is taken off, or -1
};

// Cents at each time after the onset, from a mono output.
std::vector<double> centsOf(const std::vector<float> &out, int onset, double base, double subtract) {
    std::vector<double> cents;
    for (int ms : kTimesMs) {
        const size_t at = static_cast<size_t>(onset) + static_cast<size_t>(ms * kRate / 1000);
        const double slope = (out[at + 64] - out[at]) / 64.0 - subtract;
        cents.push_back(1200.0 * std::log2(slope / base));
    }
    return cents;
}

double slopeAt(const std::vector<float> &out, size_t at) { return (out[at + 64] - out[at]) / 64.0; }

std::vector<float> renderFluid(const std::string &path, const std::vector<Event> &events) {
    fluid_settings_t *settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", kRate);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_settings_setnum(settings, "synth.gain", 1.0);
    fluid_synth_t *synth = new_fluid_synth(settings);
    const int font = fluid_synth_sfload(synth, path.c_str(), 1);
    fluid_synth_program_select(synth, 0, font, 0, 0);
    std::vector<float> left(kFrames), right(kFrames);
    int frame = 0;
    size_t next = 0;
    while (frame < kFrames) {
        while (next < events.size() && events[next].frame <= frame) {
            const Event &e = events[next++];
            const int ch = e.status & 0x0F;
            switch (e.status & 0xF0) {
            case 0x90: fluid_synth_noteon(synth, ch, e.data1, e.data2); break;
            case 0x80: fluid_synth_noteoff(synth, ch, e.data1); break;
            case 0xB0: fluid_synth_cc(synth, ch, e.data1, e.data2); break;
            default: break;
            }
        }
        fluid_synth_write_float(synth, 64, left.data() + frame, 0, 1, right.data() + frame, 0, 1);
        frame += 64;
    }
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    return left;
}

// A looped constant sample: attack 0.1 s, decay 0.5 s to 20 dB down, release 0.5 s.
std::vector<uint8_t> envelopeFont() {
    sf2::Font f;
    const int s = f.addSample("dc", std::vector<int16_t>(2000, 16000), 44100, 60, std::make_pair(100u, 1900u));
    sf2::Instrument inst;
    inst.name = "dc";
    sf2::Zone z;
    z.gens = {sf2::Gen(sf2::attackVolEnv, -3986), sf2::Gen(sf2::decayVolEnv, -1200), sf2::Gen(sf2::sustainVolEnv, 200),
              sf2::Gen(sf2::releaseVolEnv, -1200), sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, s)};
    inst.zones.push_back(z);
    f.addPresetOver(inst, "dc", 0, 0);
    return sf2::write(f);
}

// The level in dB of the 64 frames from at.
double levelAt(const std::vector<float> &out, size_t at) {
    double sum = 0.0;
    for (size_t i = at; i < at + 64; ++i) sum += std::fabs(out[i]);
    return 20.0 * std::log10(sum / 64.0 + 1e-12);
}

std::vector<float> renderKiv(const std::vector<uint8_t> &bytes, const std::vector<Event> &events, int legatoMode = -1) {
    kiv *font = kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size()));
    kiv_midi_player *p = font ? kiv_midi_player_create(font, kRate, KIV_MONO) : nullptr;
    std::vector<float> out(kFrames);
    if (!p) {
        std::fprintf(stderr, "glide_fluidsynth: kiv could not load the ramp font\n");
        std::exit(1);
    }
    kiv_midi_player_set_shortest_note(p, 0.0);
    if (legatoMode >= 0) kiv_midi_player_set_legato_mode(p, legatoMode);
    int frame = 0;
    size_t next = 0;
    while (frame < kFrames) {
        while (next < events.size() && events[next].frame <= frame) {
            const Event &e = events[next++];
            const uint8_t msg[3] = {e.status, e.data1, e.data2};
            kiv_midi_player_midi(p, msg, 3, 0);
        }
        kiv_midi_player_render_float(p, out.data() + frame, 64);
        frame += 64;
    }
    kiv_midi_player_destroy(p);
    kiv_close(font);
    return out;
}

} // namespace

int main() {
    const std::vector<uint8_t> bytes = rampFont();
    char path[] = "/tmp/glide_fluidsynth_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        std::fprintf(stderr, "glide_fluidsynth: cannot write a temporary font\n");
        return 1;
    }
    close(fd);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));

    const int on = 64 * 100;
    const std::vector<Case> cases = {
        {"CC84=60, note 67 (CC5=2)", {{0, 0xB0, 65, 127}, {0, 0xB0, 5, 2}, {0, 0xB0, 84, 60}, {on, 0x90, 67, 127}}, on, 60, -1},
        {"poly legato 60 -> 67 (CC5=2)", {{0, 0xB0, 65, 127}, {0, 0xB0, 5, 2}, {0, 0x90, 60, 127}, {on, 0x90, 67, 127}}, on, 60, 60},
        {"mono legato 60 -> 67 (CC5=2)", {{0, 0xB0, 126, 1}, {0, 0xB0, 65, 127}, {0, 0xB0, 5, 2}, {0, 0x90, 60, 127}, {on, 0x90, 67, 127}}, on, 60, -1},
        {"mono legato 60 -> 72 (CC5=2)", {{0, 0xB0, 126, 1}, {0, 0xB0, 65, 127}, {0, 0xB0, 5, 2}, {0, 0x90, 60, 127}, {on, 0x90, 72, 127}}, on, 60, -1},
        {"mono legato 60 -> 67 (CC5=1 CC37=50)", {{0, 0xB0, 126, 1}, {0, 0xB0, 65, 127}, {0, 0xB0, 5, 1}, {0, 0xB0, 37, 50}, {0, 0x90, 60, 127}, {on, 0x90, 67, 127}}, on, 60, -1},
        {"mono, back to 60 from 67 (CC5=2)", {{0, 0xB0, 126, 1}, {0, 0xB0, 65, 127}, {0, 0xB0, 5, 2}, {0, 0x90, 67, 127}, {64, 0x90, 60, 127}, {on, 0x80, 60, 0}}, on, 60, -1},
    };

    // The steady slope of key 60 in each engine.
    const std::vector<Event> single = {{0, 0x90, 60, 127}};
    const double fluidBase = slopeAt(renderFluid(path, single), 64 * 50);
    const double kivBase = slopeAt(renderKiv(bytes, single), 64 * 50);

    std::printf("# cents above key 60 after the gliding note's onset (%s beside kiv)\n", fluid_version_str());
    std::printf("%-40s %-12s", "case", "engine");
    for (int ms : kTimesMs) std::printf(" %7dms", ms);
    std::printf("\n");
    for (const Case &c : cases) {
        const std::vector<float> fluid = renderFluid(path, c.events);
        const std::vector<float> kivOut = renderKiv(bytes, c.events);
        const double fluidSub = c.subtractKey < 0 ? 0.0 : fluidBase;
        const double kivSub = c.subtractKey < 0 ? 0.0 : kivBase;
        const std::vector<double> a = centsOf(fluid, c.onset, fluidBase, fluidSub);
        const std::vector<double> b = centsOf(kivOut, c.onset, kivBase, kivSub);
        std::printf("%-40s %-12s", c.name, "fluidsynth");
        for (double x : a) std::printf(" %9.1f", x);
        std::printf("\n%-40s %-12s", "", "kiv");
        for (double x : b) std::printf(" %9.1f", x);
        std::printf("\n");
    }
    unlink(path);

    // Legato at the sustain level, 1 s into the first note.
    const std::vector<uint8_t> envBytes = envelopeFont();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(envBytes.data()),
                                                static_cast<std::streamsize>(envBytes.size()));
    const int legatoAt = 64 * 690 / 2 - 64 * 10; // about 0.49 s
    const std::vector<Event> legato = {{0, 0xB0, 126, 1}, {0, 0x90, 60, 100}, {legatoAt, 0x90, 67, 100}};
    const int levelTimesMs[] = {0, 5, 10, 25, 50, 75, 100, 150, 250};
    std::printf("\n# level (dB) of a mono legato note after its onset, 0.49 s into the first note\n%-40s", "engine");
    for (int ms : levelTimesMs) std::printf(" %7dms", ms);
    std::printf("\n");
    auto row = [&](const char *name, const std::vector<float> &out) {
        std::printf("%-40s", name);
        for (int ms : levelTimesMs) std::printf(" %9.2f", levelAt(out, static_cast<size_t>(legatoAt + ms * kRate / 1000)));
        std::printf("\n");
    };
    row("fluidsynth (multi-retrigger)", renderFluid(path, legato));
    row("kiv KIV_MIDI_LEGATO_MULTI_RETRIGGER", renderKiv(envBytes, legato, KIV_MIDI_LEGATO_MULTI_RETRIGGER));
    row("kiv KIV_MIDI_LEGATO_HOLD", renderKiv(envBytes, legato, KIV_MIDI_LEGATO_HOLD));
    row("kiv KIV_MIDI_LEGATO_RETRIGGER", renderKiv(envBytes, legato, KIV_MIDI_LEGATO_RETRIGGER));
    unlink(path);
    return 0;
}
