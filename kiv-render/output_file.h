// The sound file kiv-render writes. Samples go to a temporary file: in the
// output's own folder, renamed over the output once complete, or (for "-",
// a pipe or a device) in the temporary folder, copied to the output once
// complete. A file already at the output's name is therefore untouched by any
// failure, and the temporary file goes when any signal that ends the process
// arrives.
#ifndef KIV_RENDER_OUTPUT_FILE_H
#define KIV_RENDER_OUTPUT_FILE_H

#include <sndfile.h>

#include <string>

namespace kivrender {

// Installs the handlers of every signal that ends the process: they remove
// the temporary file of the output being written. SIGINT, SIGTERM, SIGHUP and
// the like then say "interrupted" and exit with 128 + the signal's number; a
// crash signal goes on to its old action (a core dump, a sanitizer's report).
// SIGPIPE and SIGXFSZ are ignored, so that a write fails instead.
void installSignalHandlers();

class OutputFile {
public:
    // Creates the temporary file and opens it with libsndfile. On failure,
    // error() says why and sf() is null.
    OutputFile(const std::string &path, SF_INFO &info);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    SNDFILE *sf() const { return sf_; }
    const std::string &error() const { return error_; }
    // Closes the samples and puts them at the output. False with error() set
    // on failure, the temporary file removed either way.
    bool commit();

private:
    std::string path_;
    bool stream_ = false; // the output is standard output, a pipe or a device
    SNDFILE *sf_ = nullptr;
    std::string error_;
};

} // namespace kivrender

#endif // KIV_RENDER_OUTPUT_FILE_H
