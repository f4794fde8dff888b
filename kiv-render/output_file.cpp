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

// The temporary file being written; the signal handlers remove it. Filled in
// place by mkstemp, so the name is there as soon as the file exists.
char gTempPath[4096];

// What each crash signal did before kiv-render's handler took it.
struct sigaction gCrashActions[NSIG];

extern "C" void onInterrupt(int signal) {
    if (gTempPath[0]) unlink(gTempPath);
    static const char kMessage[] = "\nkiv-render: interrupted\n";
    ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)ignored;
    _exit(128 + signal);
}

// A crash, or a crash signal sent: once the temporary file is gone the signal
// is raised again under its old action, which dumps core or lets a sanitizer
// report, when this handler returns.
extern "C" void onCrash(int signal) {
    if (gTempPath[0]) unlink(gTempPath);
    sigaction(signal, &gCrashActions[signal], nullptr);
    raise(signal);
}

// Puts the handler on a signal, unless the signal was ignored when kiv-render
// started (nohup ignores SIGHUP so that the render outlives the terminal);
// SIGINT and SIGQUIT are taken either way, as the shell ignores them in every
// job it starts in the background. The handler runs with every other signal
// blocked, on the alternate stack if there is one.
void catchSignal(int signal, void (*handler)(int), struct sigaction *old) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = SA_ONSTACK;
    sigfillset(&action.sa_mask);
    struct sigaction was;
    if (sigaction(signal, nullptr, &was) != 0) return;
    if (was.sa_handler == SIG_IGN && signal != SIGINT && signal != SIGQUIT) return;
    if (old) *old = was;
    sigaction(signal, &action, nullptr);
}

std::string folderOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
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

void installSignalHandlers() {
    // Every signal whose default action ends the process, but for the crash
    // signals (below) and SIGPIPE and SIGXFSZ (ignored, at the end).
    static const int kEnding[] = {
        SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
        SIGPOLL,
#endif
#ifdef SIGPWR
        SIGPWR,
#endif
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
#ifdef SIGEMT
        SIGEMT,
#endif
#ifdef SIGLOST
        SIGLOST,
#endif
    };
    for (int signal : kEnding) catchSignal(signal, onInterrupt, nullptr);
#ifdef SIGRTMIN
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) catchSignal(signal, onInterrupt, nullptr);
#endif
    static const int kCrash[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};
    for (int signal : kCrash) catchSignal(signal, onCrash, &gCrashActions[signal]);
    // A reader that goes away makes the copy fail with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Over a file size limit a write must fail with EFBIG, not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
}

OutputFile::OutputFile(const std::string &path, SF_INFO &info) : path_(path) {
    struct stat st;
    const bool exists = path != "-" && stat(path.c_str(), &st) == 0;
    // A name the folder cannot hold fails now, not at the rename after the render.
    if (path != "-" && !exists && errno == ENAMETOOLONG) {
        error_ = std::strerror(errno);
        return;
    }
    stream_ = path == "-" || (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode));
    std::string folder = folderOf(path);
    if (stream_) {
        const char *tmp = std::getenv("TMPDIR");
        folder = tmp && *tmp ? tmp : "/tmp";
    }
    // A short name of its own, so that an output name as long as the folder
    // allows leaves room for it.
    const std::string pattern = folder + "/.kiv-render.XXXXXX";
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
