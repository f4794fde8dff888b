// Renders many songs through one font on worker threads. Each worker takes
// the next song, renders it with a player of its own over the shared font
// data, and either keeps the samples or writes them to a file. Nothing here
// touches Python: the caller waits (without the interpreter lock) and reports
// progress between waits.
#ifndef KIV_PYTHON_RENDER_MANY_H
#define KIV_PYTHON_RENDER_MANY_H

#include "sound_file.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kivpy {

struct SongJob {
    std::string name;           // the path, or a name for songs given as bytes
    bool fromFile = true;       // read the song from `name`, else it is `bytes`
    std::vector<uint8_t> bytes;
    std::string outPath;        // empty: keep the samples
};

struct SongResult {
    bool done = false;   // rendered (and written); false also for a song stopped early
    bool failed = false;
    std::string error; // when failed
    SongAudio audio;   // when kept
};

class ManyRender {
public:
    // Starts `workers` threads at once (at least 1). With stopOnError the
    // first failure stops the songs not yet begun.
    ManyRender(std::shared_ptr<const FontData> font, std::vector<SongJob> jobs, const SongOptions &options,
               FileFormat format, int workers, bool stopOnError);
    ~ManyRender(); // stops and joins
    ManyRender(const ManyRender &) = delete;
    ManyRender &operator=(const ManyRender &) = delete;

    // Waits until a song more is finished than `seen`, everything is done, or
    // the time is up; returns the number of songs finished.
    size_t wait(size_t seen, int milliseconds);
    bool finished() const;
    // Stops the songs not yet begun and the ones rendering, then joins.
    void cancel();
    void join();

    std::vector<SongResult> &results() { return results_; }
    // The first failed song in input order, or -1.
    long firstFailure() const;

private:
    void work();
    std::shared_ptr<const FontData> font_;
    std::vector<SongJob> jobs_;
    SongOptions options_;
    FileFormat format_;
    bool stopOnError_;
    std::vector<SongResult> results_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    size_t finished_ = 0; // guarded by mutex_
    std::vector<std::thread> threads_;
};

} // namespace kivpy

#endif
