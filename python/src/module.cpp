// kiv._kiv: the compiled half of the Python package kiv. Fonts, synths and
// whole-song renders; the interpreter lock is released while a font loads and
// while samples are rendered, so Python threads render at once.
#include "options.h"
#include "render_many.h"
#include "synth.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <optional>

namespace py = pybind11;
using namespace pybind11::literals;

namespace kivpy {

namespace {

// ---- File names ------------------------------------------------------------

// A file name as the file system's bytes: a str, bytes or os.PathLike, through
// os.fsencode, so a str's surrogate escapes (os.fsdecode of bytes that are not
// text) give back the bytes they stand for. `what` names the argument in errors.
std::string fsPath(const py::handle &obj, const std::string &what) {
    py::object encoded;
    try {
        encoded = py::module_::import("os").attr("fsencode")(obj);
    } catch (py::error_already_set &e) {
        // Only a TypeError is reworded to name the argument. Other exceptions, such as a
        // UnicodeEncodeError or one raised inside __fspath__, pass through as they are.
        if (!e.matches(PyExc_TypeError)) throw;
        throw py::type_error(what + ": " + py::str(e.value()).cast<std::string>());
    }
    std::string path = encoded.cast<std::string>();
    // The path is later opened as a C string, which ends at the first NUL: "a.sf2\0b" would open
    // "a.sf2".
    if (path.find('\0') != std::string::npos) throw py::value_error(what + ": path holds a NUL byte");
    return path;
}

// Text holding file names in the file system's bytes, as os.fsdecode gives
// it: bytes that do not decode become surrogate escapes instead of an error.
py::str fsDecode(const std::string &text) {
    PyObject *decoded = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    // A null result means Python has already set the exception; error_already_set picks it up.
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// ---- Sources: a path (str or os.PathLike) or the bytes themselves ----------

struct Source {
    // Tells which half is filled. For a path, bytes stays a default buffer_info, so bufferData
    // gives null and bufferSize 0.
    bool isPath = false;
    std::string path;        // file-system encoding, as os.fsencode gives it
    py::buffer_info bytes;   // when not a path; keeps the buffer exported
    std::string name;        // for messages: the path, or a name for the bytes
};

// Sorts an argument into a path or a buffer. The path test comes first, so an os.PathLike that
// also exports a buffer counts as a path. A bytes object has no __fspath__ and is therefore taken
// as file contents, although fsPath on its own would accept it as a name.
Source toSource(const py::handle &obj, const std::string &what) {
    Source s;
    if (py::isinstance<py::str>(obj) || py::hasattr(obj, "__fspath__")) {
        s.isPath = true;
        s.path = s.name = fsPath(obj, what);
        return s;
    }
    if (PyObject_CheckBuffer(obj.ptr())) {
        // The buffer_info holds the exporter's buffer until the Source is destroyed, and releasing
        // it needs the interpreter lock. Callers therefore declare their Source outside the scope
        // that gives up the lock.
        s.bytes = py::reinterpret_borrow<py::buffer>(obj).request();
        // Readers walk the memory from ptr without looking at strides, so gaps must be refused:
        // memoryview(b)[::2] has stride 2 with itemsize 1 and fails here. Buffers of two or more
        // dimensions are refused whatever their strides.
        if (s.bytes.ndim > 1 || (s.bytes.ndim == 1 && s.bytes.strides[0] != s.bytes.itemsize))
            throw py::value_error(what + ": the buffer must be contiguous");
        s.name = "<" + what + " bytes>";
        return s;
    }
    throw py::type_error(what + ": expected a path (str or os.PathLike) or bytes, not " +
                         py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
}

const uint8_t *bufferData(const Source &s) { return static_cast<const uint8_t *>(s.bytes.ptr); }
// size counts items, not bytes: a buffer of 10 int16 values gives 10 * 2 = 20.
size_t bufferSize(const Source &s) { return static_cast<size_t>(s.bytes.size * s.bytes.itemsize); }

// ---- Arrays ------------------------------------------------------------------

// Hands a vector's storage to NumPy without a copy.
template <typename T> py::array toArray(std::vector<T> &&values, uint64_t frames, int channels) {
    // The vector moves to the heap so that its storage outlives this call. The capsule becomes the
    // array's base object and deletes the vector when the last array or view over it is gone. The
    // vector must hold frames * channels values, because the shape is built from those numbers and
    // not from its size.
    auto *owned = new std::vector<T>(std::move(values));
    py::capsule owner(owned, [](void *p) { delete static_cast<std::vector<T> *>(p); });
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(frames)};
    // Mono stays one-dimensional: 100 frames give shape (100,), in stereo (100, 2).
    if (channels == 2) shape.push_back(2);
    return py::array_t<T>(shape, owned->data(), owner);
}

// int16() tells which of the two vectors holds the samples; the other one is not looked at.
py::array toArray(SongAudio &&audio) {
    if (audio.int16()) return toArray(std::move(audio.shorts), audio.frames, audio.channels);
    return toArray(std::move(audio.floats), audio.frames, audio.channels);
}

// ---- Font --------------------------------------------------------------------

class PyFont {
public:
    explicit PyFont(const py::handle &source) {
        Source s = toSource(source, "font");
        name_ = s.name;
        // Declared after s, so it is destroyed before s: the interpreter lock is back when the
        // buffer is released. The same holds when a loader throws, so the exception is translated
        // with the lock held. Until then only plain C++ data may be touched.
        py::gil_scoped_release unlocked;
        data_ = s.isPath ? FontData::loadFile(s.path) : FontData::loadMemory(s.bytes.ptr, bufferSize(s), s.name);
    }

    // The gate for every use of the font: after close() it throws instead of giving a null
    // pointer. It returns a reference to the member, so code that gives up the interpreter lock
    // must copy the shared_ptr first.
    const std::shared_ptr<const FontData> &data() const {
        if (!data_) throw Error(name_ + ": the font is closed");
        return data_;
    }
    // Drops this object's share only. Renders under way and synths hold shares of their own, and
    // the samples go with the last one.
    void close() { data_.reset(); }
    bool closed() const { return !data_; }
    py::str name() const { return fsDecode(name_); }

    py::list presets() const {
        const kiv *f = data()->font();
        py::list out;
        for (int32_t i = 0; i < f->presetNum; ++i) {
            // The name length is capped at 20 bytes, so a name with no NUL among them is read no
            // further.
            const kiv_preset &p = f->presets[i];
            // Names are bytes of no declared encoding; Latin-1 maps each to one character.
            py::str name = py::reinterpret_steal<py::str>(
                PyUnicode_DecodeLatin1(p.presetName, static_cast<Py_ssize_t>(strnlen(p.presetName, 20)), nullptr));
            out.append(py::make_tuple(static_cast<int>(p.bank), static_cast<int>(p.preset), name));
        }
        return out;
    }

    py::array renderMidi(const py::handle &midi, const py::kwargs &kwargs) const {
        // Options are parsed before the song is opened, so a bad option is reported ahead of a bad
        // file.
        Keywords kw(kwargs, "render_midi");
        const SongOptions options = songOptions(kw);
        kw.finish();
        // A copy, not a reference: another thread may call close() while the lock is released
        // below, and this share keeps the font loaded until the render ends.
        std::shared_ptr<const FontData> font = data();
        Source s = toSource(midi, "midi");
        // Lives outside the unlocked block because toArray creates Python objects from it and
        // needs the lock again.
        SongAudio audio;
        {
            py::gil_scoped_release unlocked;
            if (s.isPath) {
                const std::vector<uint8_t> bytes = readFile(s.path, kMaxMidiBytes);
                audio = renderSong(font, bytes.data(), bytes.size(), s.name, options);
            } else {
                audio = renderSong(font, bufferData(s), bufferSize(s), s.name, options);
            }
        }
        return toArray(std::move(audio));
    }

private:
    std::string name_; // the path's bytes, or a name for the bytes
    // Null once close() has run; closed() and data() both go by this.
    std::shared_ptr<const FontData> data_;
};

// ---- Synth -------------------------------------------------------------------

class PySynth {
public:
    // data() throws for a closed font, so no synth starts without one. The synth is given the
    // shared_ptr and does not depend on the Font object afterwards.
    PySynth(const PyFont &font, const PlayerSettings &settings) : synth_(font.data(), settings) {}

    // Takes long long so that a Python int such as 300 arrives whole and is refused with its own
    // value, instead of being narrowed to 44 in a byte. Both bounds are allowed values.
    static int check(long long v, int lo, int hi, const char *what) {
        if (v < lo || v > hi)
            throw py::value_error(std::string(what) + " must be " + std::to_string(lo) + ".." + std::to_string(hi) +
                                  ", not " + std::to_string(v));
        return static_cast<int>(v);
    }

    void noteOn(long long key, long long velocity, long long channel) {
        send(0x90, channel, check(key, 0, 127, "key"), check(velocity, 0, 127, "velocity"));
    }
    void noteOff(long long key, long long channel) { send(0x80, channel, check(key, 0, 127, "key"), 0); }
    bool program(long long program, long long channel, std::optional<long long> bank) {
        const int p = check(program, 0, 127, "program"), c = check(channel, 0, 15, "channel");
        // -1 stands for "no bank given", which must stay apart from bank 0, a real choice.
        const int b = bank ? check(*bank, 0, 16383, "bank") : -1;
        // Taken after the checks, so a bad argument throws without waiting for a render in
        // progress. The call goes to synth_.program and not through send() because the caller
        // wants its result.
        std::lock_guard<std::mutex> lock(mutex_);
        return synth_.program(c, p, b);
    }
    void controlChange(long long controller, long long value, long long channel) {
        send(0xB0, channel, check(controller, 0, 127, "controller"), check(value, 0, 127, "value"));
    }
    void pitchBend(long long value, long long channel) {
        const int v = check(value, 0, 16383, "value");
        // The 14-bit value travels as two 7-bit halves, the low one first: the centre 8192 gives 0
        // and 64, the maximum 16383 gives 127 and 127.
        send(0xE0, channel, v & 0x7F, v >> 7);
    }
    void midi(const py::buffer &data) {
        // Kept as a local so that the exporter cannot release or resize the memory while p is
        // being read.
        const py::buffer_info info = data.request();
        if (info.ndim > 1 || (info.ndim == 1 && info.strides[0] != info.itemsize))
            throw py::value_error("midi: the buffer must be contiguous");
        const uint8_t *p = static_cast<const uint8_t *>(info.ptr);
        std::lock_guard<std::mutex> lock(mutex_);
        synth_.midi(p, static_cast<size_t>(info.size * info.itemsize));
    }
    void allNotesOff() {
        std::lock_guard<std::mutex> lock(mutex_);
        synth_.allNotesOff();
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        synth_.reset();
    }
    int activeVoices() {
        std::lock_guard<std::mutex> lock(mutex_);
        return synth_.activeVoices();
    }
    bool sounding() {
        std::lock_guard<std::mutex> lock(mutex_);
        return synth_.sounding();
    }

    // Allocates the result under the interpreter lock, then fills it in place with the lock
    // released, so the samples are not copied. Zero frames are allowed and give an empty array.
    py::array render(long long frames, const py::handle &dtype) {
        // One call renders at most 2^30 frames, far beyond any sensible block.
        if (frames < 0 || frames > (1LL << 30)) throw py::value_error("frames must be 0..2**30");
        const bool int16 = parseInt16(dtype);
        const int channels = synth_.mono() ? 1 : 2;
        std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(frames)};
        if (channels == 2) shape.push_back(2);
        py::array out = int16 ? py::array(py::array_t<int16_t>(shape)) : py::array(py::array_t<float>(shape));
        // Fetched while the lock is still held, since mutable_data works on the Python object and
        // throws if it is read-only. The unlocked block then needs only this raw pointer.
        void *target = out.mutable_data();
        {
            py::gil_scoped_release unlocked;
            // The order of these two guards matters. The other methods wait for mutex_ with the
            // interpreter lock held, so a render must not hold mutex_ while it waits for that
            // lock, or both threads would stop for good. Here the interpreter lock is given up
            // first, and on the way out mutex_ is released before it is retaken.
            std::lock_guard<std::mutex> lock(mutex_);
            if (int16) {
                synth_.render(static_cast<int16_t *>(target), static_cast<uint64_t>(frames));
            } else {
                synth_.render(static_cast<float *>(target), static_cast<uint64_t>(frames));
            }
        }
        return out;
    }

    uint32_t rate() const { return synth_.rate(); }
    std::string model() const { return synth_.model(); }
    std::string interpolation() const { return synth_.interpolation(); }

private:
    // One channel message of three bytes, data already checked.
    void send(int status, long long channel, int data1, int data2) {
        const int c = check(channel, 0, 15, "channel");
        // The status byte carries the channel in its low four bits: note_on(60, 100, channel=9)
        // sends 0x99, 60, 100. A channel above 15 would spill into the message type, so it is
        // checked first.
        const uint8_t message[3] = {static_cast<uint8_t>(status | c), static_cast<uint8_t>(data1),
                                    static_cast<uint8_t>(data2)};
        std::lock_guard<std::mutex> lock(mutex_);
        synth_.midi(message, sizeof message);
    }

public:
    std::string layout() const { return synth_.mono() ? "mono" : "stereo"; }

private:
    // Guards synth_ wherever notes, controllers, voices or samples are involved. The getters for
    // rate, model, interpolation and layout read without it.
    std::mutex mutex_;
    Synth synth_;
};

// ---- render_many -------------------------------------------------------------

py::list renderMany(const PyFont &font, const py::sequence &midis, const std::optional<py::sequence> &outPaths,
                    int workers, const std::string &format, bool skipErrors, const py::object &progress,
                    const py::kwargs &kwargs) {
    // Works in three stages: turn every Python argument into plain C++ jobs with the interpreter
    // lock held, let ManyRender work on them without it, then build the result list with it again.
    // The workers can run without the lock because no Python object goes into a job.
    Keywords kw(kwargs, "render_many");
    const SongOptions options = songOptions(kw);
    kw.finish();
    FileFormat fileFormat;
    if (format == "wav") {
        fileFormat = FileFormat::Wav;
    } else if (format == "npy") {
        fileFormat = FileFormat::Npy;
    } else {
        throw py::value_error("format must be 'wav' or 'npy', not '" + format + "'");
    }
    if (workers < 1) throw py::value_error("workers must be at least 1");
    const size_t count = py::len(midis);
    // Checked before any job is built, because the loops below index out_paths by song number.
    if (outPaths && py::len(*outPaths) != count) throw py::value_error("one output path is needed per song");

    std::vector<SongJob> jobs(count);
    for (size_t i = 0; i < count; ++i) {
        const std::string index = "[" + std::to_string(i) + "]";
        Source s = toSource(midis[i], "midis" + index);
        // For a file, name also carries the path itself; no other field of the job receives it.
        jobs[i].name = s.isPath ? s.path : "<midi bytes #" + std::to_string(i) + ">";
        jobs[i].fromFile = s.isPath;
        // Copied, because the Source and its hold on the caller's buffer end with this iteration,
        // long before the song is rendered.
        if (!s.isPath) jobs[i].bytes.assign(bufferData(s), bufferData(s) + bufferSize(s));
        if (outPaths) jobs[i].outPath = fsPath((*outPaths)[i], "out_paths" + index);
    }

    std::shared_ptr<const FontData> data = font.data();
    // An optional lets the object be built inside the unlocked block and still outlive it.
    std::optional<ManyRender> run;
    {
        py::gil_scoped_release unlocked;
        run.emplace(data, std::move(jobs), options, fileFormat, workers, !skipErrors);
    }
    size_t done = 0;
    // Each round waits without the interpreter lock, so other Python threads can run, and then
    // takes it back to call progress and look for signals. The wait is bounded so that both get
    // their turn even while no song finishes.
    while (!run->finished()) {
        {
            py::gil_scoped_release unlocked;
            done = run->wait(done, 100);
        }
        if (!progress.is_none()) progress(done, count);
        // Python runs signal handlers only when the interpreter gets to them, so a long wait in
        // C++ has to ask. A nonzero result means that a handler raised, as Ctrl-C does with
        // KeyboardInterrupt.
        if (PyErr_CheckSignals() != 0) {
            // Takes the pending exception out of the interpreter while the lock is held, so that
            // cancel() can run without the lock and the exception can still be thrown afterwards.
            py::error_already_set interrupted;
            {
                py::gil_scoped_release unlocked;
                run->cancel();
            }
            throw interrupted;
        }
    }
    {
        py::gil_scoped_release unlocked;
        run->join();
    }
    // The loop can end before the last songs were reported, so progress is called once more after
    // the join.
    if (!progress.is_none()) progress(run->wait(count, 0), count);

    std::vector<SongResult> &results = run->results();
    const long failed = run->firstFailure();
    // 0 is a valid index, the first song's, so only a negative number means that no song failed.
    // Without skip_errors one failure raises for the whole call, and no list is returned.
    if (failed >= 0 && !skipErrors) throw Error(results[static_cast<size_t>(failed)].error);
    py::list out;
    for (size_t i = 0; i < count; ++i) {
        SongResult &r = results[i];
        // A song without a result still takes its place as None, so out[i] always belongs to
        // midis[i]: with the second of three songs failed, the list is [first, None, third].
        if (!r.done) {
            out.append(py::none());
        } else if (outPaths) {
            // Gives back the caller's own object, a str or a Path as it was passed, not the
            // encoded bytes.
            out.append((*outPaths)[i]);
        } else {
            out.append(toArray(std::move(r.audio)));
        }
    }
    return out;
}

// ---- One song ------------------------------------------------------------------

// kiv.render_midi: one song through a font loaded for it alone (unless
// full_load), with Font.render_midi's samples.
py::array renderMidiOnce(const py::handle &fontSource, const py::handle &midi, const py::kwargs &kwargs) {
    Keywords kw(kwargs, "render_midi");
    // A keyword of this function alone, so it is taken before songOptions reads the shared ones.
    const bool fullLoad = kw.take<bool>("full_load", false);
    const SongOptions options = songOptions(kw);
    kw.finish();
    Source fs = toSource(fontSource, "font");
    Source ms = toSource(midi, "midi");
    SongAudio audio;
    {
        py::gil_scoped_release unlocked;
        // Must live as long as the render: for a path, song points into this vector. It is
        // declared beside song, not inside the branch that fills it, and must not change size
        // afterwards.
        std::vector<uint8_t> fileBytes;
        const uint8_t *song = nullptr;
        size_t songSize = 0;
        // The song is read before the font, because the partial loaders need its bytes to choose
        // the samples. The same bytes then go to renderSong, so the file is read only once.
        if (ms.isPath) {
            fileBytes = readFile(ms.path, kMaxMidiBytes);
            song = fileBytes.data();
            songSize = fileBytes.size();
        } else {
            song = bufferData(ms);
            songSize = bufferSize(ms);
        }
        // Local to the unlocked block, so this function's share of the font is dropped before the
        // interpreter lock is retaken.
        std::shared_ptr<const FontData> font;
        if (fullLoad)
            font = fs.isPath ? FontData::loadFile(fs.path) : FontData::loadMemory(fs.bytes.ptr, bufferSize(fs), fs.name);
        else
            font = fs.isPath ? FontData::loadFileForSong(fs.path, song, songSize)
                             : FontData::loadMemoryForSong(fs.bytes.ptr, bufferSize(fs), fs.name, song, songSize);
        audio = renderSong(font, song, songSize, ms.name, options);
    }
    return toArray(std::move(audio));
}

} // namespace

} // namespace kivpy

PYBIND11_MODULE(_kiv, m) {
    using namespace kivpy;
    m.doc() = "The compiled part of kiv; use the package kiv.";
    m.attr("__version__") = KIV_PYTHON_VERSION;
    py::exception<Error> &error = py::register_exception<Error>(m, "Error");
    error.doc() = "A font or song that cannot be loaded or rendered. The message names the file.";
    // The messages name files by their bytes, so they are decoded as
    // os.fsdecode does: a name that is not text still raises kiv.Error. Being
    // registered later, this translator is tried before register_exception's.
    static PyObject *const errorType = error.ptr();
    // The translator is a plain function pointer, so the lambda cannot capture; it reaches the
    // exception type through the static variable. Exceptions other than Error leave the lambda
    // again, and pybind11 offers them to the next translator.
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const Error &e) {
            PyErr_SetObject(errorType, fsDecode(e.what()).ptr());
        }
    });

    py::class_<PyFont>(m, "Font", R"(A SoundFont 2 font, loaded once and shared by every render made from it.

Font(source) loads from a path (str or os.PathLike) or from the file's bytes
(bytes, bytearray, memoryview). A path opens the file named by its
os.fsencode bytes: a name that is not UTF-8 is given as os.fsdecode makes it
(surrogate escapes) or as an os.PathLike whose __fspath__ returns bytes.
Raises kiv.Error, naming the file, when it cannot be read or is not a usable
SoundFont 2 file. The interpreter lock is released while the font loads.

A Font is never changed by rendering: every render_midi call and every synth
plays on a voice pool of its own, so threads can render from one Font at once.
In the basic model they share the font's samples; in the sf2 model each plays
a copy of the font loaded from the bytes the Font keeps. Use it as a context
manager or call close(); synths made from it keep the font alive until they
are gone.)")
        .def(py::init<py::handle>(), "source"_a)
        .def_property_readonly("presets", &PyFont::presets,
                               "The presets as (bank, program, name) tuples, sorted by bank, then program.")
        .def_property_readonly("name", &PyFont::name,
                               "The path the font came from (as os.fsdecode gives it), or '<font bytes>'.")
        .def_property_readonly("closed", &PyFont::closed, "True after close().")
        .def("_shared_checksum", [](const PyFont &f) { return f.data()->sharedChecksum(); },
             "A hash of the presets, regions and samples that every render shares; for the tests.")
        .def("close", &PyFont::close, "Releases the font's samples (once no synth uses them). Harmless twice.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PyFont &f, py::args) { f.close(); })
        .def("__repr__",
             [](const PyFont &f) {
                 // closed() is asked before data(), which would throw: the repr of a closed font
                 // must still work. Going through repr quotes the name and escapes what cannot be
                 // printed.
                 return "<kiv.Font " + py::repr(f.name()).cast<std::string>() +
                        (f.closed() ? " closed>" : ", " + std::to_string(f.data()->font()->presetNum) + " presets>");
             })
        .def("render_midi", &PyFont::renderMidi, "midi"_a,
             R"(render_midi(midi, *, rate=44100, layout="stereo", dtype="float32", gain_db=-6.0, reverb="hall",
            chorus="default", tail=10.0, polyphony=1024, max_voices=None, velocity_curve="sf2",
            model="sf2", interpolation="auto", normalize=False, max_duration=3600.0)

Renders a Standard MIDI File (format 0 or 1) into a NumPy array, with
exactly the samples kiv-render writes for the same song and options (whose
defaults are kiv-render's).

midi is a path (str or os.PathLike, taken as Font takes one) or the file's
bytes. The result has shape (frames, 2) for layout="stereo" and (frames,) for
"mono", dtype float32 (nominally -1..1, not clipped) or int16.

  rate            8000..384000 Hz
  gain_db         -120..60 dB
  reverb          "room", "hall", "plate", "cathedral", "off" or None, or a dict
                  of room_size, damping, width, level (0..1) and pre_delay (s)
                  over the hall; each channel's send is its controller 91
  chorus          "default", "wide", "off" or None, or a dict of voices (1..8),
                  rate (Hz), depth (ms) and level over the default; sends by
                  controller 93
  tail            after the song's end, render until no voice or effect tail
                  sounds, for at most this many seconds (0..3600)
  polyphony       the most voices at once (1..65535); a note that finds no room
                  ends the least missed ones: released, then quietest, then oldest
  max_voices      fixes the voice pool (1..65536; None: fixed at the polyphony);
                  a smaller pool bounds the voices instead
  velocity_curve  basic model: "sf2", the SoundFont 2 standard's curve,
                  40 x log10(127 / v) dB off; "linear", the font's own, half
                  that (the sf2 model applies the standard's curve itself)
  model           "sf2": the SoundFont 2 standard's synthesis model (the
                  font's and the default modulators, its curves and laws);
                  "basic": kiv's own simpler model
  interpolation   how voices read their samples between sample points:
                  "linear", "cubic", or "sinc" (the finest and the costliest,
                  for offline renders); "auto" plays the model's own (cubic in
                  the sf2 model, linear in the basic one)
  normalize       scales the output so that its peak is at -1 dBFS (renders twice)
  max_duration    longer songs raise kiv.Error (1..14400 s)

The sustain (64) and sostenuto (66) pedals hold note-offs. Raises kiv.Error for
a file that cannot be read, naming it and the byte offset of the fault;
ValueError or TypeError for a bad option. The interpreter lock is released
while the song renders.)")
        .def("synth",
             [](const PyFont &f, long long rate, const std::string &layout, const py::kwargs &kwargs) {
                 // rate and layout may be given by position, so they do not arrive in kwargs. They
                 // are put in with the rest so that playerSettings finds all the options in one
                 // place.
                 py::kwargs all(kwargs);
                 all["rate"] = rate;
                 all["layout"] = layout;
                 Keywords kw(all, "synth");
                 const PlayerSettings settings = playerSettings(kw);
                 kw.finish();
                 // pybind11 takes ownership of a raw pointer returned this way and deletes the
                 // synth with its Python object.
                 return new PySynth(f, settings);
             },
             "rate"_a = 44100, "layout"_a = "stereo",
             R"(synth(rate=44100, layout="stereo", *, gain_db=-6.0, reverb="hall", chorus="default",
      polyphony=1024, max_voices=None, velocity_curve="sf2", model="sf2", interpolation="auto")

A Synth over this font: 16 MIDI channels for live notes, rendered block by
block. The options are those of render_midi.)");

    // No init is defined, so Python code cannot construct a Synth directly; Font.synth is the way
    // to one.
    py::class_<PySynth>(m, "Synth", R"(A live synthesizer over a Font: 16 MIDI channels, channel 10 (index 9) on
the drum bank, every channel on program 0 at first. Make one with
Font.synth(). Notes and controllers act on the next render() call. Channels are
0..15, keys, velocities, programs and controller values 0..127. The sustain
(64) and sostenuto (66) pedals hold note-offs until they are released; the
GM, GS and XG reset SysEx messages reset the channels. A Synth may be used
from several threads; its calls are serialized.)")
        .def("note_on", &PySynth::noteOn, "key"_a, "velocity"_a = 100, "channel"_a = 0,
             "Starts a note; velocity 0 is a note-off.")
        .def("note_off", &PySynth::noteOff, "key"_a, "channel"_a = 0, "Releases the oldest held note of the key.")
        .def("program", &PySynth::program, "program"_a, "channel"_a = 0, "bank"_a = py::none(),
             "Program change (with a bank, selects it first). Returns False when the font has no such preset; "
             "the channel then keeps its preset.")
        .def("control_change", &PySynth::controlChange, "controller"_a, "value"_a, "channel"_a = 0,
             "A MIDI control change (volume 7, pan 10, expression 11, sustain 64, RPNs, 120/121/123 ...).")
        .def("pitch_bend", &PySynth::pitchBend, "value"_a, "channel"_a = 0,
             "Pitch wheel, 0..16383 with 8192 the centre.")
        .def("midi", &PySynth::midi, "data"_a,
             "Plays raw MIDI bytes before the next render: channel messages with running status (kept across "
             "calls, so a message may be split); SysEx other than the GM/GS/XG resets and system messages are "
             "skipped.")
        .def("all_notes_off", &PySynth::allNotesOff,
             "Releases every held note of every channel, also those the pedals hold (controller 123).")
        .def("reset", &PySynth::reset,
             "Ends every note quickly and returns every channel to its defaults, as a GM reset does.")
        .def_property_readonly("active_voices", &PySynth::activeVoices, "Voices sounding now.")
        .def_property_readonly("sounding", &PySynth::sounding, "True while voices or a reverb or chorus tail sound.")
        .def_property_readonly("rate", &PySynth::rate, "Output sample rate in Hz.")
        .def_property_readonly("layout", &PySynth::layout, "'stereo' or 'mono'.")
        .def_property_readonly("model", &PySynth::model, "The synthesis model the synth plays: 'sf2' or 'basic'.")
        .def_property_readonly("interpolation", &PySynth::interpolation,
                               "The interpolation the synth's notes take: 'linear', 'cubic' or 'sinc' "
                               "('auto' resolved by the model).")
        .def("render", &PySynth::render, "frames"_a, "dtype"_a = py::str("float32"),
             "Renders the next `frames` frames: shape (frames, 2), or (frames,) in mono; float32 or int16. "
             "The interpreter lock is released meanwhile.");

    m.def("render_midi", &renderMidiOnce, "font"_a, "midi"_a,
          R"(render_midi(font, midi, *, full_load=False, **options)

Renders one Standard MIDI File through a SoundFont 2 font into a NumPy array:
exactly Font(font).render_midi(midi, **options), with the same options, for a
single song. font and midi are paths or the files' bytes. The font is loaded
for this song alone: only the samples of the presets the song can select are
read and converted, which takes a fraction of a full load's time and memory
and changes no sample of the result. full_load=True loads the whole font.
For many songs through one font, load a Font once (or use render_many).)");
    // None of the named arguments has a default, so the caller must pass them all; whatever else
    // it passes lands in kwargs and is read as song options.
    m.def("_render_many", &renderMany, "font"_a, "midis"_a, "out_paths"_a, "workers"_a, "format"_a, "skip_errors"_a,
          "progress"_a, "Worker of kiv.render_many; the keywords are render_midi's options.");
    // Runs the same fsPath as the loaders, so Python code gets the same bytes and the same errors
    // for a name as they do.
    m.def("_fsencode", [](const py::handle &path, const std::string &what) { return py::bytes(fsPath(path, what)); },
          "path"_a, "what"_a,
          "The bytes of a file name (str, bytes or os.PathLike) as the module opens it; errors name `what`.");
}
