// Failed allocations, at every point where the library allocates: a load
// gives a null font, a note that cannot grow the pool is not started, a render
// that cannot grow its scratch buffer writes nothing, a channel that cannot be
// created does not exist, and the font stays usable once memory returns. The
// sanitizers' leak check (and valgrind) prove that nothing leaks on the way.
//
// kiv_mem_fail_from(n) makes the n-th allocation from the call on, and every
// later one, fail; 0 switches failures off. It returns the number of
// allocations made since the previous call.
#include "base/kiv_base.h"
#include "support/damaged_fonts.h"
#include "support/test_util.h"

#include "kiv/kiv_ext.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define KIV_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_TEST_UNDER_ASAN 1
#endif
#endif
#ifndef KIV_TEST_UNDER_ASAN
#define KIV_TEST_UNDER_ASAN 0
#endif

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef RUNNING_ON_VALGRIND
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

// Allocations fail from number failAt on (counted from construction), across
// any number of calls: after each call, failed() tells whether one of the
// call's allocations failed.
class FailureSchedule {
public:
    explicit FailureSchedule(int64_t failAt) : failAt_(failAt) { kiv_mem_fail_from(failAt); }
    ~FailureSchedule() { kiv_mem_fail_from(0); }

    bool failed() {
        int64_t made = kiv_mem_fail_from(0);
        bool failedNow = made > 0 && made_ + made >= failAt_;
        made_ += made;
        kiv_mem_fail_from(made_ >= failAt_ ? 1 : failAt_ - made_);
        return failedNow;
    }
    int64_t made() const { return made_; }

private:
    int64_t failAt_;
    int64_t made_ = 0;
};

// Allocations made by one call with failures off.
int64_t allocationsOf(const std::function<void()> &call) {
    kiv_mem_fail_from(0);
    call();
    return kiv_mem_fail_from(0);
}

const std::vector<uint8_t> &sizeableBytes() {
    static const std::vector<uint8_t> bytes = sf2::write(kivtest::sizeableFont());
    return bytes;
}

kiv *loadSizeable() {
    const std::vector<uint8_t> &b = sizeableBytes();
    return kiv_load_memory(b.data(), static_cast<int32_t>(b.size()));
}

float peakOf(const std::vector<float> &values) {
    float peak = 0.0f;
    for (float v : values) peak = std::fmax(peak, std::fabs(v));
    return peak;
}

// The pool and channel table are consistent whatever failed before.
void expectConsistent(const kiv *f) {
    ASSERT_GE(f->voiceNum, 0);
    if (f->voiceNum > 0) {
        ASSERT_NE(f->voices, nullptr);
    }
    ASSERT_LE(kiv_active_voice_count(const_cast<kiv *>(f)), f->voiceNum);
    if (f->channels) {
        ASSERT_GE(f->channels->channelNum, 1);
        ASSERT_NE(f->channels->channels, nullptr);
    }
    ASSERT_GE(f->outputSampleSize, 0);
    if (f->outputSampleSize > 0) {
        ASSERT_NE(f->outputSamples, nullptr);
    }
}

// After any failures: with memory back, notes play, 16-bit renders write and
// channels are made.
void expectUsable(kiv *f) {
    kiv_mem_fail_from(0);
    kiv_reset(f);
    std::vector<float> out(2 * 4096);
    kiv_render_float(f, out.data(), 4096, 0); // frees the voices the reset ended
    ASSERT_EQ(kiv_active_voice_count(f), 0);
    kiv_set_output(f, KIV_STEREO_INTERLEAVED, 44100, 0.0f);
    kiv_note_on(f, 0, 60, 1.0f);
    ASSERT_GT(kiv_active_voice_count(f), 0);
    kiv_render_float(f, out.data(), 1024, 0);
    EXPECT_GT(peakOf(out), 0.0f);
    std::vector<int16_t> shorts(2 * 3000, 0x5A5A);
    kiv_render_short(f, shorts.data(), 3000, 0);
    EXPECT_NE(shorts[0], 0x5A5A);
    EXPECT_GE(f->outputSampleSize, static_cast<int32_t>(2 * 3000 * sizeof(float)));
    kiv_channel_set_pan(f, 21, 0.25f);
    EXPECT_EQ(kiv_channel_get_pan(f, 21), 0.25f);
}

TEST(FaultInjection, LoadGivesNullFontAtEveryFailedAllocation) {
    ASSERT_GT(sizeableBytes().size(), 200000u);
    kiv *good = nullptr;
    int64_t total = allocationsOf([&] { good = loadSizeable(); });
    ASSERT_NE(good, nullptr);
    ASSERT_GT(good->presetNum, 4);
    kiv_close(good);
    ASSERT_GT(total, 12); // hydra arrays, samples, font, presets, region arrays

    for (int64_t n = 1; n <= total; ++n) {
        kiv_mem_fail_from(n);
        kiv *f = loadSizeable();
        int64_t attempted = kiv_mem_fail_from(0);
        EXPECT_EQ(f, nullptr) << "allocation " << n << " of " << total << " failed";
        EXPECT_GE(attempted, n);
        kiv_close(f);
    }
    // One past the last allocation: nothing fails and the font loads.
    kiv_mem_fail_from(total + 1);
    kiv *f = loadSizeable();
    kiv_mem_fail_from(0);
    EXPECT_NE(f, nullptr);
    kiv_close(f);
}

TEST(FaultInjection, FileLoadGivesNullFontAtEveryFailedAllocation) {
    // The same through kiv_load_filename and its stdio stream; the file is
    // closed on every path (a leaked FILE would show as a leak as well).
    std::string path = ::testing::TempDir() + "kiv_fault_injection_XXXXXX";
    int fd = mkstemp(&path[0]);
    ASSERT_NE(fd, -1);
    std::vector<uint8_t> bytes = sf2::write(kivtest::damageBaseFont());
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);

    kiv *good = nullptr;
    int64_t total = allocationsOf([&] { good = kiv_load_filename(path.c_str()); });
    ASSERT_NE(good, nullptr);
    kiv_close(good);
    for (int64_t n = 1; n <= total; ++n) {
        kiv_mem_fail_from(n);
        kiv *f = kiv_load_filename(path.c_str());
        kiv_mem_fail_from(0);
        EXPECT_EQ(f, nullptr) << "allocation " << n << " of " << total << " failed";
        kiv_close(f);
    }
    unlink(path.c_str());
}

TEST(FaultInjection, FailedNoteOnStartsNothingAndALaterOneStillPlays) {
    kivtest::FontPtr f(loadSizeable());
    ASSERT_NE(f, nullptr);
    kiv_mem_fail_from(1);
    kiv_note_on(f.get(), 0, 60, 1.0f);
    kiv_mem_fail_from(0);
    EXPECT_EQ(kiv_active_voice_count(f.get()), 0);
    EXPECT_EQ(f->voiceNum, 0);
    std::vector<float> out(2 * 256, 1.0f);
    kiv_render_float(f.get(), out.data(), 256, 0);
    EXPECT_EQ(peakOf(out), 0.0f);

    kiv_note_on(f.get(), 0, 60, 1.0f);
    EXPECT_GT(kiv_active_voice_count(f.get()), 0);
    kiv_render_float(f.get(), out.data(), 256, 0);
    EXPECT_GT(peakOf(out), 0.0f);
}

TEST(FaultInjection, FailedScratchBufferWritesNothingAndClaimsNoBuffer) {
    kivtest::FontPtr f(loadSizeable());
    ASSERT_NE(f, nullptr);
    kiv_note_on(f.get(), 0, 60, 1.0f);
    std::vector<int16_t> shorts(2 * 512, 0x1234);
    kiv_render_short(f.get(), shorts.data(), 128, 0); // a first, small scratch buffer
    ASSERT_EQ(f->outputSampleSize, static_cast<int32_t>(2 * 128 * sizeof(float)));

    std::fill(shorts.begin(), shorts.end(), 0x1234);
    kiv_mem_fail_from(1);
    kiv_render_short(f.get(), shorts.data(), 512, 0); // needs a bigger one
    kiv_mem_fail_from(0);
    for (int16_t v : shorts) ASSERT_EQ(v, 0x1234);
    EXPECT_LT(f->outputSampleSize, static_cast<int32_t>(2 * 512 * sizeof(float)));
    if (f->outputSampleSize > 0) {
        EXPECT_NE(f->outputSamples, nullptr);
    }
    // A request that fits what the font still claims is rendered.
    kiv_render_short(f.get(), shorts.data(), 512, 0);
    EXPECT_NE(shorts[0], 0x1234);
}

TEST(FaultInjection, ChannelThatCannotBeCreatedDoesNotExist) {
    kivtest::FontPtr f(loadSizeable());
    ASSERT_NE(f, nullptr);
    // Creating the table takes two allocations (the table, its channels);
    // either failing leaves no table behind.
    for (int64_t n = 1; n <= 2; ++n) {
        kiv_mem_fail_from(n);
        kiv_channel_set_pan(f.get(), 5, 0.0f);
        kiv_mem_fail_from(0);
        EXPECT_EQ(f->channels, nullptr) << n;
        EXPECT_EQ(kiv_channel_get_pan(f.get(), 5), 0.5f);
    }
    kiv_channel_set_volume(f.get(), 3, 0.5f);
    ASSERT_NE(f->channels, nullptr);
    ASSERT_EQ(f->channels->channelNum, 4);
    // Growing it fails: channels 0..3 stay as they were, 9 does not exist.
    kiv_mem_fail_from(1);
    kiv_channel_midi_control(f.get(), 9, 7, 64);
    kiv_channel_set_tuning(f.get(), 9, 1.0f);
    kiv_mem_fail_from(0);
    EXPECT_EQ(f->channels->channelNum, 4);
    EXPECT_EQ(kiv_channel_get_tuning(f.get(), 9), 0.0f);
    EXPECT_FLOAT_EQ(kiv_channel_get_volume(f.get(), 3), 0.5f);
    kiv_channel_note_on(f.get(), 9, 60, 1.0f);
    EXPECT_EQ(kiv_active_voice_count(f.get()), 0);
}

// A sequence of calls that allocates in every way the library does after a
// load: note-ons that grow the pool, 16-bit renders that grow the scratch
// buffer, channel setters and controller messages that create and grow the
// channel table, and sizing the pool. With a failure schedule, each call that
// met a failed allocation is checked for the documented result.
class Sequence {
public:
    explicit Sequence(kiv *f) : f_(f) {}

    void run(FailureSchedule *schedule) {
        for (int i = 0; i < 7; ++i) noteOn(i % 8, 30 + 9 * i, schedule);
        renderShort(100, schedule);
        renderShort(700, schedule);
        channelSetter("set_pan 3", 3, [](kiv *f) { kiv_channel_set_pan(f, 3, 0.2f); }, schedule);
        channelSetter("set_volume 9", 9, [](kiv *f) { kiv_channel_set_volume(f, 9, 0.5f); }, schedule);
        channelSetter("midi_control 12", 12, [](kiv *f) { kiv_channel_midi_control(f, 12, 7, 100); }, schedule);
        channelSetter("set_presetindex 12", 12, [](kiv *f) { kiv_channel_set_presetindex(f, 12, 2); }, schedule);
        channelSetter("set_presetnumber 13", 13, [](kiv *f) { kiv_channel_set_presetnumber(f, 13, 0, 1); }, schedule);
        channelSetter("set_pitchwheel 14", 14, [](kiv *f) { kiv_channel_set_pitchwheel(f, 14, 100); }, schedule);
        channelSetter("set_bank_preset 15", 15, [](kiv *f) { kiv_channel_set_bank_preset(f, 15, 128, 7); }, schedule);
        channelSetter("set_tuning 15", 15, [](kiv *f) { kiv_channel_set_tuning(f, 15, 0.5f); }, schedule);
        channelNoteOn(12, 64, schedule);
        channelNoteOn(3, 70, schedule);
        for (int i = 0; i < 6; ++i) noteOn(7 - i, 90 - 5 * i, schedule);
        maxVoices(64, schedule);
        renderShort(2000, schedule);
        for (int i = 0; i < 4; ++i) noteOn(i, 40 + i, schedule);
        check(schedule); // the pool is fixed now: note-ons allocate nothing
        renderShort(4096, schedule);
    }

private:
    void check(FailureSchedule *schedule) {
        if (schedule) schedule->failed();
        expectConsistent(f_);
    }

    void noteOn(int preset, int key, FailureSchedule *schedule) {
        int voicesBefore = f_->voiceNum;
        kiv_voice *poolBefore = f_->voices;
        int activeBefore = kiv_active_voice_count(f_);
        kiv_note_on(f_, preset, key, 0.9f);
        if (schedule && schedule->failed()) {
            // The pool kept its slots: whatever did not fit was not started.
            EXPECT_GE(f_->voiceNum, voicesBefore);
            if (f_->voiceNum == voicesBefore) {
                EXPECT_EQ(f_->voices, poolBefore);
            }
            EXPECT_GE(kiv_active_voice_count(f_), activeBefore);
        }
        expectConsistent(f_);
    }

    void renderShort(int32_t frames, FailureSchedule *schedule) {
        std::vector<int16_t> out(2 * static_cast<size_t>(frames), 0x2222);
        kiv_render_short(f_, out.data(), frames, 0);
        if (schedule && schedule->failed()) {
            for (int16_t v : out) ASSERT_EQ(v, 0x2222) << "a render without its scratch buffer wrote";
            EXPECT_LT(f_->outputSampleSize, static_cast<int32_t>(out.size() * sizeof(float)));
        }
        expectConsistent(f_);
    }

    void channelSetter(const char *name, int channel, const std::function<void(kiv *)> &setter,
                       FailureSchedule *schedule) {
        int numBefore = f_->channels ? f_->channels->channelNum : 0;
        bool existed = channel < numBefore;
        setter(f_);
        if (schedule && schedule->failed()) {
            EXPECT_FALSE(existed) << name << ": an existing channel needs no allocation";
            int numAfter = f_->channels ? f_->channels->channelNum : 0;
            EXPECT_EQ(numAfter, numBefore) << name;
            EXPECT_EQ(kiv_channel_get_pitchwheel(f_, channel), 8192) << name;
        }
        expectConsistent(f_);
    }

    void channelNoteOn(int channel, int key, FailureSchedule *schedule) {
        int activeBefore = kiv_active_voice_count(f_);
        kiv_channel_note_on(f_, channel, key, 1.0f);
        if (schedule && schedule->failed()) {
            EXPECT_GE(kiv_active_voice_count(f_), activeBefore);
        }
        expectConsistent(f_);
    }

    void maxVoices(int n, FailureSchedule *schedule) {
        int voicesBefore = f_->voiceNum, maxBefore = f_->maxVoiceNum;
        kiv_set_max_voices(f_, n);
        if (schedule && schedule->failed()) {
            EXPECT_EQ(f_->voiceNum, voicesBefore);
            EXPECT_EQ(f_->maxVoiceNum, maxBefore);
        } else if (schedule) {
            EXPECT_EQ(f_->voiceNum, std::max(voicesBefore, n));
        }
        expectConsistent(f_);
    }

    kiv *f_;
};

TEST(FaultInjection, NotesRendersAndChannelsSurviveEveryFailedAllocation) {
    // In both models: the sf2 model's voice and channel records grow with
    // the pool and the channel table.
    for (kiv_model model : {KIV_MODEL_BASIC, KIV_MODEL_SF2}) {
        SCOPED_TRACE(kiv_model_name(model));
        kivtest::FontPtr reference(loadSizeable());
        ASSERT_NE(reference, nullptr);
        kiv_set_model(reference.get(), model);
        kiv_set_output(reference.get(), KIV_STEREO_INTERLEAVED, 44100, 0.0f);
        int64_t total = allocationsOf([&] { Sequence(reference.get()).run(nullptr); });
        // Pool growth, three scratch buffers, the table and its growth, the fixed pool.
        ASSERT_GE(total, 8);

        for (int64_t n = 1; n <= total + 1; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) + " fails");
            kivtest::FontPtr f(loadSizeable());
            ASSERT_NE(f, nullptr);
            kiv_set_model(f.get(), model);
            kiv_set_output(f.get(), KIV_STEREO_INTERLEAVED, 44100, 0.0f);
            {
                FailureSchedule schedule(n);
                Sequence(f.get()).run(&schedule);
            }
            expectUsable(f.get());
        }
    }
}

// A file of about 400 bytes whose "smpl" claims 2 GiB, loaded in a child
// process limited to 256 MiB of address space. Every chunk the load needs is
// there, so the load succeeds with the samples that are actually in the file;
// under the limit it can do so only if memory follows the bytes read rather
// than the sizes claimed (believing the claim means 8 GiB of floats). The
// sanitizers and valgrind reserve far more address space than the limit, so
// the test runs in the plain builds only (the valgrind step of CI runs the
// plain build natively as well).
TEST(FaultInjection, LyingSampleChunkLoadsWithinSmallAddressSpace) {
    if (KIV_TEST_UNDER_ASAN || RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs a build without ASan, outside valgrind";
    const std::vector<uint8_t> lying = kivtest::lyingSampleChunkFont();
    ASSERT_LT(lying.size(), 600u);
    // Without a limit the lying file loads, with the samples it holds.
    {
        kivtest::FontPtr f = kivtest::load(lying);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->presetNum, 1);
        ASSERT_EQ(f->presets[0].regionNum, 1);
    }
    const std::vector<uint8_t> &control = sizeableBytes();

    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = 256u << 20;
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        // The limit leaves room for a real load: a font of a few hundred KB loads.
        kiv *ok = kiv_load_memory(control.data(), static_cast<int32_t>(control.size()));
        if (!ok) _exit(2);
        kiv_close(ok);
        kiv *f = kiv_load_memory(lying.data(), static_cast<int32_t>(lying.size()));
        if (f) {
            if (f->presetNum < 0) _exit(4);
            kiv_note_on(f, 0, 60, 1.0f);
            float out[2 * 256];
            kiv_render_float(f, out, 256, 0);
            kiv_close(f);
        }
        _exit(f ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_NE(WEXITSTATUS(status), 2) << "a 300 KB font did not load under the limit";
    EXPECT_NE(WEXITSTATUS(status), 3) << "setrlimit failed";
    EXPECT_NE(WEXITSTATUS(status), 4) << "the lying file gave a broken font";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the lying file did not load within 256 MiB";
}

} // namespace
