// Progress display and Ctrl-C handling around blocking ovtune_generate calls.
#pragma once

#include "ovtune_host.h"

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

using ov_contract::kSteps;

enum class StageKind { Waiting, Starting, Encoding, Sampling, Decoding, Done };

struct Stage {
    StageKind kind;
    int step;  // sampling steps completed, 0..kSteps; meaningful while Sampling
};

// Reads a value of ovtune_progress(): the library sets progress_after_step(i)
// after step i, so the step is the largest i whose mark has been reached.
Stage stage_of(int progress);
std::string stage_text(Stage s);

struct ClipInfo {
    int index = 0;  // 0-based
    int count = 1;
    int seed = 0;
    std::string wav_path;  // absolute
};

enum class ClipEnd { Done, Failed, Cancelled };

// Time-left estimate: the first clip from its own progress, later clips from
// the clips already finished (all clips of a run have the same length).
class Estimator {
  public:
    void clip_finished(double seconds);
    // Seconds left in the current clip, or a negative value when unknown.
    double clip_left(int progress, double elapsed) const;
    double overall_left(int progress, double elapsed, int clips_after_this) const;
    double per_clip() const;  // mean of the finished clips, or -1

  private:
    double total_ = 0;
    int done_ = 0;
};

// Pure text of the displays, kept apart from the clock and the terminal so
// that it can be tested.
std::string bar_line(const ClipInfo &clip, int progress, double elapsed, double left,
                     size_t width);
std::string bar_end_line(const ClipInfo &clip, int progress, ClipEnd how, double elapsed,
                         size_t width);
std::string overall_line(int clips_done, int count, int progress, double elapsed, double left,
                         size_t width);
std::string plain_stage_line(const ClipInfo &clip, Stage stage, double elapsed);

class Display {
  public:
    virtual ~Display() = default;
    virtual void clip_begin(const ClipInfo &clip) = 0;
    virtual void tick(int progress) = 0;
    virtual void clip_end(ClipEnd how) = 0;
    // A line for stream (stdout or stderr) that must not be garbled by the bar.
    virtual void note(const std::string &text, FILE *stream) = 0;
    virtual void finish() = 0;
};

// mode: "bar" (terminal), "plain" (lines at stage changes) or "none".
std::unique_ptr<Display> make_display(const std::string &mode, int count);
std::string display_mode_for_stderr(bool quiet);

// Owns the watcher thread for the life of a command that generates. SIGINT,
// SIGTERM and SIGHUP are blocked in every thread (including those the library
// and the runtime start later) and taken synchronously by the watcher, so
// nothing runs in signal-handler context. The first one cancels; a second one
// exits at once, with 128 + the first signal's number.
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

  private:
    void loop();

    Display *display_;
    std::mutex mu_;
    bool in_clip_ = false;
    std::string clip_wav_;
    std::function<void()> force_exit_;
    std::atomic<bool> stop_{false};
    std::atomic<int> interrupts_{0};
    std::atomic<int> first_signal_{0};
    std::thread thread_;
};

}  // namespace ovcli
