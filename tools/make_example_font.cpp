// make-example-font: synthesizes the project's example font,
// kiv/examples/velmora-subset.sf2, and writes it to the path given as the only
// argument.
//
// Every sample is computed here from fixed arithmetic: harmonics come from a
// polynomial sine evaluated with plain double operations, noise from a fixed
// integer generator, and decays from repeated multiplication by constants. The
// only library math functions used (floor, fabs, lrint) are exact, so every
// machine and compiler with IEEE doubles writes the same bytes.
//
// Most sample lengths are whole numbers of cycles of 168, 84, 42 or 336
// samples at 22050 Hz. Those pitches lie 5.78 cents above C3, C4, C5 and C2,
// which the sample headers correct with -6 cents.
#include "support/sf2_writer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kSampleRate = 22050;
constexpr int8_t kCycleCorrection = -6;
constexpr double kTwoPi = 6.283185307179586;

// sin(2 pi t) for a phase t in turns. The phase is folded into a quarter turn
// either side of zero, where the Taylor series to x^15 is within 1e-11.
double sinTurns(double t) {
    t -= std::floor(t);
    if (t > 0.75)
        t -= 1.0;
    else if (t > 0.25)
        t = 0.5 - t;
    const double x = t * kTwoPi;
    const double x2 = x * x;
    double r = -1.0 / 1307674368000.0;
    r = 1.0 / 6227020800.0 + x2 * r;
    r = -1.0 / 39916800.0 + x2 * r;
    r = 1.0 / 362880.0 + x2 * r;
    r = -1.0 / 5040.0 + x2 * r;
    r = 1.0 / 120.0 + x2 * r;
    r = -1.0 / 6.0 + x2 * r;
    r = 1.0 + x2 * r;
    return x * r;
}

// xorshift32: white noise in [-1, 1).
class Noise {
public:
    double next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<double>(static_cast<int32_t>(state_)) / 2147483648.0;
    }

private:
    uint32_t state_ = 0x6b69761du;
};

// Harmonic h of a wave whose cycle is `period` samples, at sample n. The phase
// is reduced in integers, so it is exact however long the sample runs.
double harmonic(int h, long n, int period) {
    return sinTurns(static_cast<double>((h * n) % period) / period);
}

using Partials = std::vector<std::pair<int, double>>; // harmonic number, amplitude

Partials sawPartials(int count) {
    Partials p;
    for (int h = 1; h <= count; ++h) p.push_back({h, 1.0 / h});
    return p;
}

Partials squarePartials(int highest) {
    Partials p;
    for (int h = 1; h <= highest; h += 2) p.push_back({h, 1.0 / h});
    return p;
}

double partialsAt(const Partials &partials, long n, int period) {
    double v = 0.0;
    for (const auto &p : partials) v += p.second * harmonic(p.first, n, period);
    return v;
}

// Scales the wave so that its largest magnitude becomes 28000.
std::vector<int16_t> toPcm(const std::vector<double> &wave) {
    double peak = 0.0;
    for (double v : wave) peak = std::fabs(v) > peak ? std::fabs(v) : peak;
    const double scale = peak > 0.0 ? 28000.0 / peak : 0.0;
    std::vector<int16_t> pcm;
    pcm.reserve(wave.size());
    for (double v : wave) pcm.push_back(static_cast<int16_t>(std::lrint(v * scale)));
    return pcm;
}

// A stationary wave of whole cycles.
std::vector<double> cycles(const Partials &partials, int period, int count) {
    std::vector<double> wave;
    for (long n = 0; n < static_cast<long>(period) * count; ++n) wave.push_back(partialsAt(partials, n, period));
    return wave;
}

// A struck string: upper harmonics die away faster than the fundamental until
// loopStart, from where the wave is stationary so that the loop is seamless.
// A short burst of noise marks the hammer.
std::vector<double> struckString(int period, int count, long loopStart) {
    const Partials partials = sawPartials(10);
    std::vector<double> amp, decay;
    for (const auto &p : partials) {
        amp.push_back(p.second);
        decay.push_back(1.0 - 0.00006 * p.first);
    }
    Noise noise;
    std::vector<double> wave;
    for (long n = 0; n < static_cast<long>(period) * count; ++n) {
        double v = 0.0;
        for (size_t i = 0; i < partials.size(); ++i) {
            v += amp[i] * harmonic(partials[i].first, n, period);
            if (n < loopStart) amp[i] *= decay[i];
        }
        if (n < 256) v += 0.3 * noise.next() * static_cast<double>(256 - n) / 256.0;
        wave.push_back(v);
    }
    return wave;
}

// A lead tone: four cycles of swell, four steady cycles for the loop, then a
// tail that dies away, played after note-off.
std::vector<double> leadTone(int period) {
    const Partials partials = squarePartials(15);
    std::vector<double> wave;
    double tail = 1.0;
    for (long n = 0; n < 32L * period; ++n) {
        double v = partialsAt(partials, n, period);
        if (n < 4L * period)
            v *= static_cast<double>(n) / (4.0 * period);
        else if (n >= 8L * period) {
            tail *= 0.995;
            v *= tail;
        }
        wave.push_back(v);
    }
    return wave;
}

// A kick: a sine falling from 155 Hz to 45 Hz under a fast decay, with a click.
std::vector<double> kick() {
    Noise noise;
    std::vector<double> wave;
    double phase = 0.0, sweep = 1.0, amp = 1.0;
    for (long n = 0; n < 7718; ++n) {
        double v = amp * sinTurns(phase);
        if (n < 64) v += 0.2 * noise.next() * static_cast<double>(64 - n) / 64.0;
        if (n < 32) v *= static_cast<double>(n) / 32.0;
        wave.push_back(v);
        phase += (45.0 + 110.0 * sweep) / kSampleRate;
        phase -= std::floor(phase);
        sweep *= 0.9992;
        amp *= 0.9993;
    }
    return wave;
}

// A snare: a 190 Hz body under brightened noise, each with its own decay.
std::vector<double> snare() {
    Noise noise;
    std::vector<double> wave;
    double body = 0.5, rattle = 0.6, previous = 0.0;
    for (long n = 0; n < 5513; ++n) {
        const double white = noise.next();
        wave.push_back(body * harmonic(190, n, static_cast<int>(kSampleRate)) + rattle * (white - 0.5 * previous));
        previous = white;
        body *= 0.9985;
        rattle *= 0.9992;
    }
    return wave;
}

// A hi-hat: differentiated noise, which leaves mostly the top octaves.
std::vector<double> hiHat(long length, double decay) {
    Noise noise;
    std::vector<double> wave;
    double amp = 1.0, previous = 0.0;
    for (long n = 0; n < length; ++n) {
        const double white = noise.next();
        wave.push_back(amp * (white - previous));
        previous = white;
        amp *= decay;
    }
    return wave;
}

int addSample(sf2::Font &font, const std::string &name, const std::vector<double> &wave, uint8_t rootKey,
              int8_t correction, std::optional<std::pair<uint32_t, uint32_t>> loop = std::nullopt) {
    const int index = font.addSample(name, toPcm(wave), kSampleRate, rootKey, loop);
    font.samples[static_cast<size_t>(index)].pitchCorrection = correction;
    return index;
}

sf2::Gen gen(uint16_t oper, int amount) { return sf2::Gen(oper, amount); }
sf2::Gen keys(uint8_t lo, uint8_t hi) { return sf2::Gen::range(sf2::keyRange, lo, hi); }
sf2::Gen vels(uint8_t lo, uint8_t hi) { return sf2::Gen::range(sf2::velRange, lo, hi); }

sf2::Zone zone(std::vector<sf2::Gen> gens) {
    sf2::Zone z;
    z.gens = std::move(gens);
    return z;
}

void addInstrument(sf2::Font &font, const std::string &name, std::vector<sf2::Zone> zones) {
    sf2::Instrument inst;
    inst.name = name;
    inst.zones = std::move(zones);
    font.instruments.push_back(std::move(inst));
}

void addPreset(sf2::Font &font, const std::string &name, uint16_t bank, uint16_t number, int instrument) {
    sf2::Preset p;
    p.name = name;
    p.bank = bank;
    p.preset = number;
    p.zones.push_back(zone({gen(sf2::instrument, instrument)}));
    font.presets.push_back(std::move(p));
}

sf2::Font exampleFont() {
    using namespace sf2;
    Font font;

    const int pianoLow = addSample(font, "Piano C3", struckString(168, 40, 168L * 35), 48, kCycleCorrection,
                                   std::make_pair(168u * 35, 168u * 39));
    const int pianoHigh = addSample(font, "Piano C5", struckString(42, 160, 42L * 140), 72, kCycleCorrection,
                                    std::make_pair(42u * 140, 42u * 156));
    const int pad = addSample(font, "Pad Saw C4", cycles(sawPartials(12), 84, 6), 60, kCycleCorrection,
                              std::make_pair(84u, 84u * 5));
    const int bass = addSample(font, "Bass Saw C2", cycles(sawPartials(16), 336, 6), 36, kCycleCorrection,
                               std::make_pair(336u, 336u * 5));
    const Partials drawbars = {{1, 1.0}, {2, 0.7}, {3, 0.5}, {4, 0.45}, {6, 0.3}, {8, 0.25}, {10, 0.1}};
    const int organ = addSample(font, "Organ C3", cycles(drawbars, 168, 6), 48, kCycleCorrection,
                                std::make_pair(168u, 168u * 5));
    const int lead = addSample(font, "Lead Square C5", leadTone(42), 72, kCycleCorrection,
                               std::make_pair(42u * 4, 42u * 8));
    const int kickSample = addSample(font, "Kick", kick(), 36, 0);
    const int snareSample = addSample(font, "Snare", snare(), 38, 0);
    const int closedHat = addSample(font, "Closed Hat", hiHat(1764, 0.997), 42, 0);
    const int openHat = addSample(font, "Open Hat", hiHat(9923, 0.99955), 46, 0);

    // Piano: a key split at middle C, a soft and a hard velocity layer; the
    // soft layer is quieter and darker. The global zone gives every zone the
    // decay, which is shorter for higher keys.
    addInstrument(font, "Piano",
                  {zone({gen(decayVolEnv, 1700), gen(sustainVolEnv, 900), gen(releaseVolEnv, -2400),
                         gen(keynumToVolEnvDecay, 20), gen(sampleModes, 1)}),
                   zone({keys(0, 59), vels(0, 79), gen(initialFilterFc, 9000), gen(initialAttenuation, 60),
                         gen(sampleID, pianoLow)}),
                   zone({keys(0, 59), vels(80, 127), gen(sampleID, pianoLow)}),
                   zone({keys(60, 127), vels(0, 79), gen(initialFilterFc, 9000), gen(initialAttenuation, 60),
                         gen(sampleID, pianoHigh)}),
                   zone({keys(60, 127), vels(80, 127), gen(sampleID, pianoHigh)})});

    // Pad: two detuned, panned copies of one looped saw, with delayed vibrato
    // and a filter that opens and settles under the modulation envelope.
    addInstrument(font, "Pad",
                  {zone({gen(sampleModes, 1), gen(attackVolEnv, -1200), gen(releaseVolEnv, 0),
                         gen(vibLfoToPitch, 12), gen(freqVibLFO, -851), gen(delayVibLFO, -2400),
                         gen(initialFilterFc, 6900), gen(initialFilterQ, 100), gen(modEnvToFilterFc, 4800),
                         gen(attackModEnv, 0), gen(decayModEnv, 1200), gen(sustainModEnv, 500),
                         gen(releaseModEnv, 0)}),
                   zone({gen(pan, -300), gen(fineTune, -7), gen(sampleID, pad)}),
                   zone({gen(pan, 300), gen(fineTune, 7), gen(sampleID, pad)})});

    // Bass: a plucked filter sweep over a looped saw.
    addInstrument(font, "Bass",
                  {zone({gen(initialFilterFc, 6000), gen(initialFilterQ, 50), gen(modEnvToFilterFc, 3600),
                         gen(decayModEnv, -1200), gen(sustainModEnv, 1000), gen(decayVolEnv, 1200),
                         gen(sustainVolEnv, 200), gen(releaseVolEnv, -3600), gen(sampleModes, 1),
                         gen(sampleID, bass)})});

    // Organ: sounds as long as the key is held, with click-free edges.
    addInstrument(font, "Organ",
                  {zone({gen(attackVolEnv, -7973), gen(releaseVolEnv, -3986), gen(sampleModes, 1),
                         gen(sampleID, organ)})});

    // Lead: loops while held; after note-off the sample plays on into its tail.
    addInstrument(font, "Lead",
                  {zone({gen(attackVolEnv, -6000), gen(releaseVolEnv, -2400), gen(vibLfoToPitch, 20),
                         gen(freqVibLFO, -700), gen(delayVibLFO, -1200), gen(sampleModes, 3),
                         gen(sampleID, lead)})});

    // Kit: one key per sound. The hi-hats share an exclusive class, so the
    // closed hat chokes the open one. A long release lets hits ring out after
    // a quick note-off.
    addInstrument(font, "Kit",
                  {zone({gen(releaseVolEnv, 0)}), zone({keys(36, 36), gen(sampleID, kickSample)}),
                   zone({keys(38, 38), gen(sampleID, snareSample)}),
                   zone({keys(42, 42), gen(exclusiveClass, 1), gen(sampleID, closedHat)}),
                   zone({keys(46, 46), gen(exclusiveClass, 1), gen(sampleID, openHat)})});

    addPreset(font, "Velmora Piano", 0, 0, 0);
    addPreset(font, "Velmora Pad \xE9", 0, 88, 1);
    addPreset(font, "Velmora Bass", 0, 33, 2);
    addPreset(font, "Velmora Organ", 0, 16, 3);
    addPreset(font, "Velmora Lead", 0, 80, 4);
    addPreset(font, "Velmora Kit", 128, 0, 5);
    return font;
}

// An INFO text: zero-terminated and padded to an even length.
sf2::Chunk infoText(const std::string &id, const std::string &text) {
    sf2::Chunk c;
    c.id = id;
    c.data.assign(text.begin(), text.end());
    c.data.push_back(0);
    if (c.data.size() % 2 != 0) c.data.push_back(0);
    return c;
}

std::vector<uint8_t> exampleFontBytes() {
    sf2::Chunk riff = sf2::build(exampleFont());
    sf2::Chunk *info = riff.find("INFO");
    info->children.clear();
    sf2::Chunk version;
    version.id = "ifil";
    version.data = {2, 0, 1, 0}; // 2.01
    info->children.push_back(version);
    info->children.push_back(infoText("isng", "EMU8000"));
    info->children.push_back(infoText("INAM", "Velmora Subset"));
    info->children.push_back(infoText("ICMT", "Synthesized by make-example-font of kiv."));
    return sf2::serialize(riff);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-example-font OUTPUT.sf2\n");
        return 2;
    }
    const std::vector<uint8_t> bytes = exampleFontBytes();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make-example-font: cannot write \"%s\"\n", argv[1]);
        return 1;
    }
    return 0;
}
