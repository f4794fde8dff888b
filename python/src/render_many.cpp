/*
 * Runs a list of songs through a pool of threads that claim indexes from an atomic counter, so no
 * two take the same song and a result lands in the slot of its song's index. One stop flag serves
 * both cancel() and stop-on-error; workers test it before each claim and renderSong polls it
 * between blocks. Results and the finished count change under the mutex, but results() hands out
 * the vector without it, so join before reading.
 */
#include "render_many.h"

#include <chrono>
#include <new>

namespace kivpy {

ManyRender::ManyRender(std::shared_ptr<const FontData> font, std::vector<SongJob> jobs, const SongOptions &options,
                       FileFormat format, int workers, bool stopOnError)
    : font_(std::move(font)), jobs_(std::move(jobs)), options_(options), format_(format), stopOnError_(stopOnError),
      results_(jobs_.size()) {
    size_t count = workers < 1 ? 1 : static_cast<size_t>(workers);
    if (count > jobs_.size()) count = jobs_.size();
    threads_.reserve(count);
    try {
        for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
        // No thread could be started beyond these: the ones running do the work.
        if (threads_.empty()) {
            // Throwing is possible only while no thread runs: the destructor does not run for a
            // half-built object, and destroying a joinable std::thread ends the program.
            cancel();
            throw;
        }
    }
}

ManyRender::~ManyRender() { cancel(); }

void ManyRender::work() {
    for (;;) {
        if (stop_.load(std::memory_order_relaxed)) return;
        const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= jobs_.size()) return;
        SongJob &job = jobs_[i];
        SongResult result;
        try {
            if (job.fromFile) job.bytes = readFile(job.name, kMaxMidiBytes);
            result.audio = renderSong(font_, job.bytes.data(), job.bytes.size(), job.name, options_, &stop_);
            // swap gives the memory back, where clear() would keep the capacity.
            std::vector<uint8_t>().swap(job.bytes);
            if (!job.outPath.empty()) {
                writeSoundFile(job.outPath, format_, result.audio, options_.player.rate);
                result.audio = SongAudio{};
            }
            result.done = true;
        } catch (const Cancelled &) {
            // Stopped after another song failed or the caller gave up: not a failure of its own.
        } catch (const Error &e) {
            result.failed = true;
            result.error = e.what();
        } catch (const std::bad_alloc &) {
            result.failed = true;
            result.error = job.name + ": out of memory";
        } catch (const std::exception &e) {
            result.failed = true;
            result.error = job.name + ": " + e.what();
        }
        if (result.failed && stopOnError_) stop_.store(true, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Reached by cancelled songs too, which count as finished with neither done nor failed
            // set.
            results_[i] = std::move(result);
            ++finished_;
        }
        changed_.notify_all();
    }
}

size_t ManyRender::wait(size_t seen, int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                      [&] { return finished_ > seen || finished_ == jobs_.size(); });
    return finished_;
}

// Songs never begun after a stop are not counted, so the flag has to end the caller's polling;
// threads may still be busy then.
bool ManyRender::finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_ == jobs_.size() || stop_.load(std::memory_order_relaxed);
}

void ManyRender::cancel() {
    stop_.store(true, std::memory_order_relaxed);
    join();
}

void ManyRender::join() {
    for (std::thread &t : threads_) {
        if (t.joinable()) t.join();
    }
}

// Goes by index, not by time: if song 4 fails before song 1, the answer is 1.
long ManyRender::firstFailure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < results_.size(); ++i) {
        if (results_[i].failed) return static_cast<long>(i);
    }
    return -1;
}

} // namespace kivpy
