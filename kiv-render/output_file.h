// The sound file kiv-render writes. Samples go to a temporary file: in the
// output's own folder, renamed over the output once complete, or (for "-",
// a pipe or a device) in the temporary folder, copied to the output once
// complete. A file already at the output's name is therefore untouched by any
// failure, and SIGINT or SIGTERM removes the temporary file at once.
#ifndef KIV_RENDER_OUTPUT_FILE_H
#define KIV_RENDER_OUTPUT_FILE_H

#include <sndfile.h>

#include <string>

namespace kivrender {

// Installs the SIGINT and SIGTERM handlers: they remove the temporary file of
// the output being written, say "interrupted" and end the process.
void installInterruptHandlers();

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
