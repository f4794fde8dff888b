// The keyword options of render_midi, render_many and synth, checked as
// kiv-render checks its command line and with kiv-render's defaults.
#ifndef KIV_PYTHON_OPTIONS_H
#define KIV_PYTHON_OPTIONS_H

#include "song_render.h"

#include <pybind11/pybind11.h>

#include <set>
#include <string>

namespace kivpy {

namespace py = pybind11;

// Hands out keyword arguments one by one; whatever is left at the end is an
// unknown keyword, a TypeError as for any Python function.
class Keywords {
public:
    Keywords(const py::kwargs &kwargs, std::string function) : kwargs_(kwargs), function_(std::move(function)) {}
    // The value, or null when the keyword was not given.
    py::object take(const char *name);
    template <typename T> T take(const char *name, T fallback) {
        py::object value = take(name);
        if (!value) return fallback;
        try {
            return value.cast<T>();
        } catch (const py::cast_error &) {
            throw py::type_error(std::string(name) + ": " + py::str(value.get_type().attr("__name__")).cast<std::string>() +
                                 " is not a valid type here");
        }
    }
    void finish() const;

private:
    py::kwargs kwargs_;
    std::string function_;
    std::set<std::string> taken_;
};

// rate, layout, gain_db, max_voices, velocity_curve, model, interpolation, reverb, chorus.
PlayerSettings playerSettings(Keywords &kw);
// The player settings and dtype, tail, normalize, max_duration.
SongOptions songOptions(Keywords &kw);
// dtype as float32 (false) or int16 (true); ValueError otherwise.
bool parseInt16(const py::handle &dtype);
uint32_t checkRate(long long rate);

} // namespace kivpy

#endif
