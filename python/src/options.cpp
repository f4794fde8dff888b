/*
 * Turns the keyword arguments of a Python call into checked settings structs. songOptions fills in
 * the player part through playerSettings and then adds its own fields, both drawing from one
 * Keywords object. That object remembers which of the given names were asked for, so finish() has
 * to come after the last take, or a valid keyword would be reported as unexpected. Bad input
 * leaves as a Python ValueError or TypeError.
 */
#include "options.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>

namespace kivpy {

namespace {

// repr rather than str keeps the quotes of a string, so a message tells '5' from 5.
std::string text(const py::handle &value) { return py::repr(value).cast<std::string>(); }

// Settings given as a mapping override a preset key by key.
template <typename Settings, typename Apply>
std::optional<Settings> effectSettings(const py::object &value, const char *what, const char *base,
                                       int (*preset)(const char *, Settings *), const char *names, Apply apply) {
    if (value.is_none()) return std::nullopt;
    Settings s;
    if (py::isinstance<py::str>(value)) {
        const std::string name = value.cast<std::string>();
        // Tested before the preset lookup, so 'off' means the same as None: no settings at all.
        if (name == "off") return std::nullopt;
        if (!preset(name.c_str(), &s))
            throw py::value_error(std::string(what) + " must be one of " + names + ", 'off', None or a dict, not " +
                                  text(value));
        return s;
    }
    if (!py::isinstance<py::dict>(value))
        throw py::type_error(std::string(what) + ": expected a preset name, None or a dict, not " + text(value));
    // The base preset fills the struct first, so {'level': 0.5} for the reverb changes the level
    // and keeps the other values of 'hall'.
    preset(base, &s);
    for (auto item : value.cast<py::dict>()) {
        const std::string key = py::str(item.first).cast<std::string>();
        // Only a failed cast is reworded here; the ValueError for an unknown key passes through
        // this handler.
        try {
            if (!apply(s, key, item.second))
                throw py::value_error(std::string(what) + ": unknown setting '" + key + "'");
        } catch (const py::cast_error &) {
            throw py::type_error(std::string(what) + ": " + key + " must be a number");
        }
    }
    return s;
}

} // namespace

py::object Keywords::take(const char *name) {
    // A null object means not given, which differs from an explicit None: callers pick a default
    // for the first and act on the second.
    if (!kwargs_.contains(name)) return py::object();
    taken_.insert(name);
    return kwargs_[name];
}

void Keywords::finish() const {
    for (auto item : kwargs_) {
        const std::string key = py::str(item.first).cast<std::string>();
        if (!taken_.count(key)) throw py::type_error(function_ + "() got an unexpected keyword argument '" + key + "'");
    }
}

bool parseInt16(const py::handle &dtype) {
    // Anything NumPy takes as a dtype: "float32", np.int16, np.dtype("<i2") ...
    const py::dtype d = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
    if (d.equal(py::dtype::of<float>())) return false;
    if (d.equal(py::dtype::of<int16_t>())) return true;
    throw py::value_error("dtype must be float32 or int16, not " + py::str(py::handle(d)).cast<std::string>());
}

// The range is checked on the wide type, before narrowing: 4295011396 cast to 32 bits would come
// out as a plausible 44100.
uint32_t checkRate(long long rate) {
    if (rate < 8000 || rate > 384000) throw py::value_error("rate must be 8000..384000 Hz, not " + std::to_string(rate));
    return static_cast<uint32_t>(rate);
}

PlayerSettings playerSettings(Keywords &kw) {
    PlayerSettings s;
    s.rate = checkRate(kw.take<long long>("rate", 44100));
    const std::string layout = kw.take<std::string>("layout", "stereo");
    if (layout != "stereo" && layout != "mono")
        throw py::value_error("layout must be 'stereo' or 'mono', not '" + layout + "'");
    s.mono = layout == "mono";
    const double gain = kw.take<double>("gain_db", s.gainDB);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(gain >= -120.0 && gain <= 60.0)) throw py::value_error("gain_db must be -120..60");
    s.gainDB = static_cast<float>(gain);
    const std::optional<long long> maxVoices = kw.take<std::optional<long long>>("max_voices", std::nullopt);
    if (maxVoices && (*maxVoices < 1 || *maxVoices > 65536))
        throw py::value_error("max_voices must be 1..65536 or None");
    // 0 stands for None and cannot clash with a given number, since those start at 1.
    s.maxVoices = maxVoices ? static_cast<int>(*maxVoices) : 0;
    const long long polyphony = kw.take<long long>("polyphony", KIV_MIDI_DEFAULT_POLYPHONY);
    if (polyphony < 1 || polyphony > KIV_MIDI_MAX_POLYPHONY)
        throw py::value_error("polyphony must be 1.." + std::to_string(KIV_MIDI_MAX_POLYPHONY));
    s.polyphony = static_cast<int>(polyphony);
    const std::string curve = kw.take<std::string>("velocity_curve", "sf2");
    if (curve == "sf2") {
        s.velocityCurve = KIV_MIDI_VELOCITY_SF2;
    } else if (curve == "linear") {
        s.velocityCurve = KIV_MIDI_VELOCITY_LINEAR;
    } else {
        throw py::value_error("velocity_curve must be 'sf2' or 'linear', not '" + curve + "'");
    }
    const std::string model = kw.take<std::string>("model", kiv_model_name(KIV_DEFAULT_MODEL));
    s.model = kiv_model_from_name(model.c_str());
    if (s.model < 0) throw py::value_error("model must be 'sf2' or 'basic', not '" + model + "'");
    const std::string interpolation = kw.take<std::string>("interpolation", "auto");
    s.interpolation = kiv_interpolation_from_name(interpolation.c_str());
    if (s.interpolation < KIV_INTERPOLATION_AUTO)
        throw py::value_error("interpolation must be 'linear', 'cubic', 'sinc' or 'auto', not '" + interpolation + "'");

    py::object reverb = kw.take("reverb");
    // A missing reverb falls back to the 'hall' preset, while an explicit None is a non-null
    // object, reaches effectSettings as it is and yields no settings.
    s.reverb = effectSettings<kiv_reverb_settings>(
        reverb ? reverb : py::str("hall"), "reverb", "hall", kiv_reverb_preset, "'room', 'hall', 'plate', 'cathedral'",
        [](kiv_reverb_settings &r, const std::string &key, const py::handle &v) {
            if (key == "room_size") r.roomSize = v.cast<float>();
            else if (key == "damping") r.damping = v.cast<float>();
            else if (key == "width") r.width = v.cast<float>();
            else if (key == "level") r.level = v.cast<float>();
            else if (key == "pre_delay") r.preDelay = v.cast<float>();
            else return false;
            return true;
        });
    py::object chorus = kw.take("chorus");
    s.chorus = effectSettings<kiv_chorus_settings>(
        chorus ? chorus : py::str("default"), "chorus", "default", kiv_chorus_preset, "'default', 'wide'",
        [](kiv_chorus_settings &c, const std::string &key, const py::handle &v) {
            // The one whole-number setting here: 2.5 fails the cast and ends as a TypeError.
            if (key == "voices") c.voices = v.cast<int32_t>();
            else if (key == "rate") c.rate = v.cast<float>();
            else if (key == "depth") c.depth = v.cast<float>();
            else if (key == "level") c.level = v.cast<float>();
            else return false;
            return true;
        });
    return s;
}

// Leaves finish() to the caller, who may still have keywords of its own to take from kw.
SongOptions songOptions(Keywords &kw) {
    SongOptions o;
    o.player = playerSettings(kw);
    py::object dtype = kw.take("dtype");
    // The null test comes first because parseInt16 needs a real object; without a dtype the
    // samples are float.
    o.int16 = dtype && parseInt16(dtype);
    o.tailSeconds = kw.take<double>("tail", o.tailSeconds);
    if (!(o.tailSeconds >= 0.0 && o.tailSeconds <= 3600.0)) throw py::value_error("tail must be 0..3600 seconds");
    // renderSong compares the song's length with this before rendering and refuses a longer one.
    o.maxSeconds = kw.take<double>("max_duration", o.maxSeconds);
    if (!(o.maxSeconds >= 1.0 && o.maxSeconds <= KIV_MIDI_MAX_SONG_SECONDS))
        throw py::value_error("max_duration must be 1..14400 seconds");
    // When true, renderSong renders the song twice, first to measure its peak.
    o.normalize = kw.take<bool>("normalize", false);
    return o;
}

} // namespace kivpy
