// Progress display and Ctrl-C handling around blocking ovtune_generate calls.
#pragma once

#include <ovtune.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovcli {

// What ovtune_progress() passes between the public marks: sampling's
// kSteps steps, the mark after step i (0-based) at progress_after_step(i),
// spread over kSamplingSpan points from OVTUNE_PROGRESS_CONDITIONED. The
// public header does not give these; the tool's tests hold them to the
// library's own.
inline constexpr int kSteps = 25;
inline constexpr int kSamplingSpan = 70;
inline int progress_after_step(int i) {
    return OVTUNE_PROGRESS_CONDITIONED +
           static_cast<int>((i + 1) * static_cast<double>(kSamplingSpan) / kSteps);
}
static_assert(OVTUNE_PROGRESS_CONDITIONED + kSamplingSpan < OVTUNE_PROGRESS_SAMPLED,
              "the last sampling step's mark comes before the sampled mark");

enum class StageKind { Waiting, Starting, Encoding, Sampling, Decoding, Done };

struct Stage {
    StageKind kind;
    int step;  // sampling steps completed, 0..kSteps; meaningful while Sampling
};

// Reads a value of ovtune_progress(): the library sets progress_after_step(i)
// after step i, so the step is the largest i whose mark has been reached.
Stage stage_of(int progress);
std::string stage_text(Stage s);

// The count of a batch whose input is read as it arrives.
constexpr int kUnknownCount = -1;

struct ClipInfo {
    int index = 0;  // 0-based
    int count = 1;  // or kUnknownCount
    int seed = 0;
    // With --jobs: how many clips are made at once, and when this one's
    // making began, before the display came to it (unset: when it is shown).
    int at_once = 1;
    std::chrono::steady_clock::time_point began{};
};

enum class ClipEnd { Done, Failed, Cancelled };

// Time-left estimate. Within a clip only the sampling steps advance at an
// even pace: the first 20% (encoding) is nearly instant and decoding holds at
// 92 however long it takes. So a clip is estimated from the measured time of
// its steps plus the decoder's cost, once clips have finished from their mean
// (the decoder always makes the longest clip, so clips cost the same
// whatever their length).
class Estimator {
  public:
    // What the decoder costs in sampling steps before one has been timed:
    // about two thirds of a step with full-size models (docs/PERFORMANCE.md).
    static constexpr double kDecoderSteps = 0.7;

    void clip_begin();
    // A reading of ovtune_progress() taken `elapsed` seconds into the clip.
    void observe(int progress, double elapsed);
    void clip_finished(double seconds);
    // Seconds left in the current clip, or a negative value when unknown.
    double clip_left(double elapsed) const;
    // at_once: clips made at the same time, which share the ones after this.
    double overall_left(double elapsed, int clips_after_this, int at_once = 1) const;
    double per_clip() const;   // mean of the finished clips, or -1
    double step_time() const;  // of the current clip's steps so far, or -1

  private:
    double decoder_cost(double step) const;

    double total_ = 0;
    int done_ = 0;
    double decode_total_ = 0;
    int decodes_ = 0;
    // The current clip: where its sampling was first seen, its latest step.
    int progress_ = -1;
    double sampling_t_ = -1;
    int first_step_ = 0;
    int step_ = 0;
    double step_t_ = -1;
    int changed_step_ = 0;  // the first step seen after first_step_
    double changed_t_ = -1;
    double decode_t_ = -1;
};

// Pure text of the displays, kept apart from the clock and the terminal so
// that it can be tested.
std::string bar_line(const ClipInfo &clip, int progress, double elapsed, double left,
                     size_t width);
std::string bar_end_line(const ClipInfo &clip, int progress, ClipEnd how, double elapsed,
                         size_t width);
// elapsed: of the whole run, from which the rate is drawn.
std::string overall_line(int clips_done, int count, int progress, double elapsed, double left,
                         size_t width);
std::string plain_stage_line(const ClipInfo &clip, Stage stage, double elapsed);
// text's lines broken at spaces (inside a word only when it is longer than
// a row) into rows of fewer than width columns, continued rows indented, so
// that the terminal never wraps one under the bar.
std::string wrap_rows(const std::string &text, size_t width);

class Display {
  public:
    virtual ~Display() = default;
    virtual void clip_begin(const ClipInfo &clip) = 0;
    virtual void tick(int progress) = 0;
    virtual void clip_end(ClipEnd how) = 0;
    // A line for stream (stdout or stderr) that must not be garbled by the bar.
    virtual void note(const std::string &text, FILE *stream) = 0;
    virtual void finish() = 0;
    // What clears the display's lines (and a Ctrl-C's echo) before a forced
    // exit. It reads no state, for a thread that cannot take the display's lock.
    virtual const char *erase() const { return ""; }
};

// mode: "bar" (terminal), "plain" (lines at stage changes) or "none".
std::unique_ptr<Display> make_display(const std::string &mode, int count);
std::string display_mode_for_stderr(bool quiet);

// Owns the watcher thread for the life of a command that generates. SIGINT,
// SIGTERM and SIGHUP are blocked in every thread (including those the library
// and the runtime start later) and taken synchronously by the watcher, so
// nothing runs in signal-handler context. The first one cancels; a second one
// exits at once, with 128 + the first signal's number, even while another
// thread is stuck writing to a full pipe: the watcher never waits for the display.
class Watcher {
  public:
    // Call before any other thread exists.
    static void block_interrupts();

    explicit Watcher(Display *display);
    ~Watcher();
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    void clip_begin(const ClipInfo &clip);
    void clip_end(ClipEnd how);
    void note(const std::string &text, FILE *stream = stderr);
    void finish();
    bool interrupted() const { return interrupts_.load() > 0; }
    int signal_number() const { return first_signal_.load(); }  // 0 before any
    // Run just before a forced exit (second Ctrl-C), on the watcher thread.
    void on_force_exit(std::function<void()> fn);
    // For clips made by other processes than this one (--jobs): the progress
    // of the clip shown, in place of this process's library's, and what
    // cancels every clip being made. Set before the first clip; waits for a
    // hook that is running.
    void follow(std::function<int()> progress, std::function<void()> cancel);

  private:
    void loop();
    int progress();
    void cancel();
    // The next cancel signal; 0 after a tick of the display or the end of the command.
    int wait_signal();
    [[noreturn]] void force_exit();

    Display *display_;
    std::mutex mu_;  // the display, held across its writes
    // in_clip_ changes under both locks; force_exit_ under state_mu_, which
    // is never held across a write.
    std::mutex state_mu_;
    bool in_clip_ = false;
    std::function<void()> force_exit_;
    // Held while a hook runs, so that follow() and on_force_exit() can retire them.
    std::mutex hook_mu_;
    std::function<int()> progress_;
    std::function<void()> cancel_;
    std::atomic<bool> stop_{false};
    std::atomic<int> interrupts_{0};
    std::atomic<int> first_signal_{0};
    int sig_fd_ = -1, wake_fd_ = -1;
    std::thread thread_;
};

}  // namespace ovcli
