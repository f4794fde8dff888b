#include "output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivrender {

namespace {

// The temporary file being written; the signal handler removes it. Filled in
// place by mkstemp, so the name is there as soon as the file exists.
char gTempPath[4096];

extern "C" void onInterrupt(int signal) {
    if (gTempPath[0]) unlink(gTempPath);
    static const char kMessage[] = "\nkiv-render: interrupted\n";
    ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)ignored;
    _exit(128 + signal);
}

std::string folderOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool copyAll(int from, int to, std::string &error) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(from, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                error = std::strerror(errno);
                return false;
            }
            done += put;
        }
    }
}

} // namespace

void installInterruptHandlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that goes away makes the copy fail with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
}

OutputFile::OutputFile(const std::string &path, SF_INFO &info) : path_(path) {
    struct stat st;
    stream_ = path == "-" || (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode));
    std::string folder = folderOf(path);
    if (stream_) {
        const char *tmp = std::getenv("TMPDIR");
        folder = tmp && *tmp ? tmp : "/tmp";
    }
    const std::string pattern = folder + "/." + (stream_ ? std::string("kiv-render") : baseOf(path)) + ".XXXXXX";
    if (pattern.size() >= sizeof gTempPath) {
        error_ = "name too long";
        return;
    }
    std::memcpy(gTempPath, pattern.c_str(), pattern.size() + 1);
    const int fd = mkstemp(gTempPath);
    if (fd < 0) {
        error_ = std::strerror(errno);
        gTempPath[0] = 0;
        return;
    }
    // mkstemp makes the file private; the output gets the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    sf_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!sf_) {
        error_ = sf_strerror(nullptr);
        close(fd);
        unlink(gTempPath);
        gTempPath[0] = 0;
    }
}

OutputFile::~OutputFile() {
    if (sf_) sf_close(sf_);
    if (gTempPath[0]) unlink(gTempPath);
    gTempPath[0] = 0;
}

bool OutputFile::commit() {
    const int closeError = sf_close(sf_);
    sf_ = nullptr;
    if (closeError != 0) {
        error_ = sf_error_number(closeError);
        return false;
    }
    if (!stream_) {
        if (std::rename(gTempPath, path_.c_str()) != 0) {
            error_ = std::strerror(errno);
            return false;
        }
        gTempPath[0] = 0;
        return true;
    }
    const int from = open(gTempPath, O_RDONLY);
    if (from < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    int to = STDOUT_FILENO;
    if (path_ != "-") to = open(path_.c_str(), O_WRONLY);
    bool ok = to >= 0;
    if (!ok) error_ = std::strerror(errno);
    ok = ok && copyAll(from, to, error_);
    close(from);
    if (to >= 0 && to != STDOUT_FILENO) close(to);
    return ok;
}

} // namespace kivrender
