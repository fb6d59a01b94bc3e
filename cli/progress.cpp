#include "progress.h"

#include "util.h"

#include <ovtune.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ovcli {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string clip_label(const ClipInfo &clip) {
    std::string s;
    if (clip.count > 1)
        s = "clip " + std::to_string(clip.index + 1) + "/" + std::to_string(clip.count) + " ";
    return s + "seed " + std::to_string(clip.seed);
}

// Sixteen cells with a '>' at the front of the filled part. For 50 percent, full is 50 * 16 / 100
// = 8: eight '=', one '>' and seven spaces. Values outside 0..100 are clamped first, so pct never
// needs more than "100%" and its NUL.
std::string bar(int percent) {
    constexpr int kWidth = 16;
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    int full = percent * kWidth / 100;
    std::string s = "[";
    for (int i = 0; i < kWidth; i++) s += i < full ? '=' : (i == full ? '>' : ' ');
    if (full == kWidth) s.back() = '=';
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", percent);
    return s + "] " + pct;
}

// Width 0 or 1 means no limit; PlainDisplay passes 0 for that. At width 80 the text is cut to 79
// bytes.
std::string fit(std::string line, size_t width) {
    // One column short of the edge, so that a full line never wraps the cursor.
    if (width > 1 && line.size() > width - 1) line.resize(width - 1);
    return line;
}

// The first part always; later parts only while the line still fits.
std::string fit_parts(const std::vector<std::string> &parts, size_t width) {
    std::string line = parts.empty() ? "" : parts[0];
    for (size_t i = 1; i < parts.size(); i++) {
        if (parts[i].empty()) continue;
        std::string longer = line + "  " + parts[i];
        // Stops at the first part that is too long, even if a later one would fit, so callers list
        // the parts in order of importance.
        if (width > 1 && longer.size() > width - 1) break;
        line = longer;
    }
    return fit(line, width);
}

// A negative value means the time is unknown; the empty text it gives is skipped by fit_parts.
std::string left_text(double left) { return left >= 0 ? "~" + format_duration(left) + " left" : ""; }

// Asks the terminal behind stderr, where the bar is drawn, then COLUMNS if it is from 1 to 9999,
// then settles for 80. The bar calls this at each redraw, so a resized window is picked up.
size_t terminal_width() {
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    const char *cols = std::getenv("COLUMNS");
    if (cols) {
        long n = std::strtol(cols, nullptr, 10);
        if (n > 0 && n < 10000) return static_cast<size_t>(n);
    }
    return 80;
}

void write_line(const std::string &text, FILE *stream) {
    std::fputs(text.c_str(), stream);
    std::fputc('\n', stream);
    errno = 0;
    const int flushed = std::fflush(stream);
    if (stream == stdout) note_stdout_flush(flushed);
}

void put(const std::string &s) {
    std::fputs(s.c_str(), stderr);
    std::fflush(stderr);
}

class BarDisplay : public Display {
  public:
    explicit BarDisplay(int count) : count_(count), run_t0_(Clock::now()) {}

    void clip_begin(const ClipInfo &clip) override {
        clip_ = clip;
        t0_ = Clock::now();
        progress_ = 0;
        live_ = true;
        draw();
    }
    void tick(int progress) override {
        if (!live_) return;
        // -1 before the call is accepted and after it returns: keep the last value.
        if (progress > progress_) progress_ = progress;
        draw();
    }
    void clip_end(ClipEnd how) override {
        double took = seconds_since(t0_);
        if (how == ClipEnd::Done) {
            progress_ = 100;
            est_.clip_finished(took);
        }
        put("\r\033[K" + bar_end_line(clip_, progress_, how, took, terminal_width()) + "\n");
        live_ = false;
        if (how == ClipEnd::Done) done_++;
        if (count_ > 1) draw_overall_only();
    }
    void note(const std::string &text, FILE *stream) override {
        put("\r\033[K");
        write_line(text, stream);
        if (finished_) return;
        if (live_)
            draw();
        else if (count_ > 1 && done_ > 0)
            draw_overall_only();
    }
    void finish() override {
        if (count_ > 1) put("\r\033[K" + overall_text(0, true) + "\n");
        finished_ = true;
    }

  private:
    std::string overall_text(int progress, bool final = false) {
        double left = -1;
        if (final)
            left = -1;
        else if (live_)
            left = est_.overall_left(progress, seconds_since(t0_), count_ - done_ - 1);
        else if (est_.per_clip() >= 0)
            left = (count_ - done_) * est_.per_clip();
        return overall_line(done_, count_, live_ ? progress : 0, seconds_since(run_t0_), left,
                            terminal_width());
    }
    void draw() {
        size_t w = terminal_width();
        double elapsed = seconds_since(t0_);
        std::string s = "\r\033[K" +
                        bar_line(clip_, progress_, elapsed, est_.clip_left(progress_, elapsed), w);
        if (count_ > 1) s += "\n\033[K" + overall_text(progress_) + "\033[A\r";
        put(s);
    }
    // Between clips the overall line sits where the next bar will be drawn.
    void draw_overall_only() { put("\r\033[K" + overall_text(0) + "\r"); }

    int count_;
    Clock::time_point run_t0_, t0_;
    ClipInfo clip_;
    int progress_ = 0;
    bool live_ = false;
    bool finished_ = false;
    int done_ = 0;
    Estimator est_;
};

// Writes whole lines without moving the cursor, for logs and pipes. Its estimator is told only of
// finished clips, so the time left comes from their mean alone.
class PlainDisplay : public Display {
  public:
    explicit PlainDisplay(int count) : count_(count), run_t0_(Clock::now()) {}

    void clip_begin(const ClipInfo &clip) override {
        clip_ = clip;
        t0_ = Clock::now();
        last_ = StageKind::Waiting;
    }
    void tick(int progress) override {
        Stage s = stage_of(progress);
        // Waiting has nothing to report yet, and the end is reported by clip_end() with the time
        // taken.
        if (s.kind == StageKind::Waiting || s.kind == StageKind::Done) return;
        // The library's stages only move forward; a lower reading is a stale one.
        if (static_cast<int>(s.kind) <= static_cast<int>(last_)) return;
        // A stage that begins and ends between two ticks gets no line, since just the stage seen
        // at a tick is printed.
        last_ = s.kind;
        put(plain_stage_line(clip_, s, seconds_since(t0_)) + "\n");
    }
    void clip_end(ClipEnd how) override {
        double took = seconds_since(t0_);
        const char *what = how == ClipEnd::Done ? "done in " :
                           how == ClipEnd::Cancelled ? "cancelled after " : "failed after ";
        put(clip_label(clip_) + ": " + what + format_duration(took) + "\n");
        if (how != ClipEnd::Done) return;
        est_.clip_finished(took);
        done_++;
        if (count_ > 1) {
            // The mean is known here, because clip_finished() has just been called.
            double left = (count_ - done_) * est_.per_clip();
            put(overall_line(done_, count_, 0, seconds_since(run_t0_), left, 0) + "\n");
        }
    }
    void note(const std::string &text, FILE *stream) override { write_line(text, stream); }
    void finish() override {}

  private:
    int count_;
    Clock::time_point run_t0_, t0_;
    ClipInfo clip_;
    StageKind last_ = StageKind::Waiting;
    int done_ = 0;
    Estimator est_;
};

// Shows no progress, but notes still reach their stream.
class QuietDisplay : public Display {
  public:
    void clip_begin(const ClipInfo &) override {}
    void tick(int) override {}
    void clip_end(ClipEnd) override {}
    void note(const std::string &text, FILE *stream) override { write_line(text, stream); }
    void finish() override {}
};

}  // namespace

Stage stage_of(int progress) {
    using namespace ov_host;
    if (progress < kProgressAccepted) return {StageKind::Waiting, 0};
    if (progress < kProgressTokenized) return {StageKind::Starting, 0};
    if (progress < kProgressConditioned) return {StageKind::Encoding, 0};
    if (progress < kProgressSampled) {
        int step = 0;
        // Counts down, so that the first mark found to be reached is the highest one; step stays 0
        // if none has been.
        for (int i = kSteps; i > 0; i--)
            if (progress_after_step(i - 1) <= progress) {
                step = i;
                break;
            }
        return {StageKind::Sampling, step};
    }
    if (progress < kProgressDone) return {StageKind::Decoding, 0};
    return {StageKind::Done, 0};
}

std::string stage_text(Stage s) {
    switch (s.kind) {
    case StageKind::Waiting: return "waiting";
    case StageKind::Starting: return "starting";
    case StageKind::Encoding: return "encoding the prompt";
    case StageKind::Sampling:
        return "sampling " + std::to_string(s.step) + "/" + std::to_string(kSteps);
    case StageKind::Decoding: return "decoding and writing";
    case StageKind::Done: return "done";
    }
    return "";
}

void Estimator::clip_finished(double seconds) {
    total_ += seconds;
    done_++;
}

double Estimator::clip_left(int progress, double elapsed) const {
    if (done_ > 0) {
        double left = total_ / done_ - elapsed;
        if (left >= 0) return left;
    }
    // Only the sampling steps advance evenly: encoding is much faster per percent,
    // and decoding stays at 92 however long it takes.
    if (progress >= ov_host::progress_after_step(0) && progress < ov_host::kProgressSampled)
        return elapsed * (100 - progress) / progress;
    if (progress >= 100) return 0;
    return -1;
}

double Estimator::per_clip() const { return done_ > 0 ? total_ / done_ : -1; }

double Estimator::overall_left(int progress, double elapsed, int clips_after_this) const {
    double left = clip_left(progress, elapsed);
    if (left < 0) return -1;
    double per_clip = done_ > 0 ? total_ / done_ : elapsed + left;
    return left + clips_after_this * per_clip;
}

std::string bar_line(const ClipInfo &clip, int progress, double elapsed, double left,
                     size_t width) {
    Stage s = stage_of(progress);
    // The clip has begun for the user even if the library has not accepted the call yet.
    if (s.kind == StageKind::Waiting) s.kind = StageKind::Starting;
    return fit_parts({clip_label(clip) + " " + bar(progress), stage_text(s),
                      format_duration(elapsed), left_text(left)},
                     width);
}

std::string bar_end_line(const ClipInfo &clip, int progress, ClipEnd how, double elapsed,
                         size_t width) {
    const char *what = how == ClipEnd::Done ? "done in " :
                       how == ClipEnd::Cancelled ? "cancelled after " : "failed after ";
    return fit_parts({clip_label(clip) + " " + bar(how == ClipEnd::Done ? 100 : progress),
                      what + format_duration(elapsed)},
                     width);
}

std::string overall_line(int clips_done, int count, int progress, double elapsed, double left,
                         size_t width) {
    int live = clips_done < count ? progress : 0;
    if (live < 0) live = 0;
    int percent = (clips_done * 100 + live) / (count > 0 ? count : 1);
    return fit_parts({"overall " + std::to_string(clips_done) + "/" + std::to_string(count) +
                          " " + bar(percent),
                      format_duration(elapsed) + " elapsed",
                      clips_done < count ? left_text(left) : ""},
                     width);
}

std::string plain_stage_line(const ClipInfo &clip, Stage stage, double elapsed) {
    // This line is printed once per stage, so it names the total of steps instead of the current
    // one.
    std::string what = stage.kind == StageKind::Sampling
                           ? "sampling (" + std::to_string(kSteps) + " steps)"
                           : stage_text(stage);
    return clip_label(clip) + ": " + what + " [" + format_duration(elapsed) + "]";
}

// Any mode other than "bar" and "plain" gives the quiet display.
std::unique_ptr<Display> make_display(const std::string &mode, int count) {
    if (mode == "bar") return std::make_unique<BarDisplay>(count);
    if (mode == "plain") return std::make_unique<PlainDisplay>(count);
    return std::make_unique<QuietDisplay>();
}

std::string display_mode_for_stderr(bool quiet) {
    if (quiet) return "none";
    const char *term = std::getenv("TERM");
    // A terminal with TERM unset still gets the bar; only "dumb" rules it out.
    if (isatty(STDERR_FILENO) && !(term && std::strcmp(term, "dumb") == 0)) return "bar";
    return "plain";
}

namespace {

// The one set used for blocking, for signalfd and for sigtimedwait. A signal added in one place
// only would either kill the process or never be read.
sigset_t cancel_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
}

}  // namespace

// Threads inherit the mask of the thread that starts them, which is why this has to come first.
void Watcher::block_interrupts() {
    const sigset_t set = cancel_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Watcher::Watcher(Display *display) : display_(display) {
    thread_ = std::thread([this] {
        // An exception must not end the process from this thread; the tool
        // then goes on without a display.
        try {
            loop();
        } catch (...) {
        }
    });
}

Watcher::~Watcher() {
    stop_.store(true);
    thread_.join();
}

void Watcher::clip_begin(const ClipInfo &clip) {
    std::lock_guard<std::mutex> lock(mu_);
    in_clip_ = true;
    clip_wav_ = clip.wav_path;
    display_->clip_begin(clip);
}

void Watcher::clip_end(ClipEnd how) {
    std::lock_guard<std::mutex> lock(mu_);
    in_clip_ = false;
    display_->clip_end(how);
}

// For callers outside the watcher thread. loop() already holds mu_ when it has a note, so it calls
// the display directly; locking mu_ twice would deadlock.
void Watcher::note(const std::string &text, FILE *stream) {
    std::lock_guard<std::mutex> lock(mu_);
    display_->note(text, stream);
}

void Watcher::finish() {
    std::lock_guard<std::mutex> lock(mu_);
    display_->finish();
}

void Watcher::on_force_exit(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    force_exit_ = std::move(fn);
}

void Watcher::loop() {
    const sigset_t set = cancel_signals();
    const struct timespec tick = {0, 50 * 1000 * 1000};
    while (!stop_.load()) {
        int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig > 0) {
            int none = 0;
            first_signal_.compare_exchange_strong(none, sig);
            if (interrupts_.fetch_add(1) + 1 >= 2) {
                std::lock_guard<std::mutex> lock(mu_);
                int p = ovtune_progress();
                // From 92 the library is writing the WAV file; do not leave half of it.
                if (in_clip_ && p >= ov_host::kProgressSampled && p < ov_host::kProgressDone) unlink(clip_wav_.c_str());
                if (force_exit_) force_exit_();
                static const char msg[] = "\novtune: interrupted\n";
                ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
                (void)ignored;
                _exit(kInterrupted - SIGINT + first_signal_.load());
            }
            ovtune_cancel();
            if (sig == SIGINT)
                note("ovtune: cancelling (press Ctrl-C again to quit at once)");
            else
                note(std::string("ovtune: ") + (sig == SIGTERM ? "SIGTERM" : "SIGHUP") +
                     ": cancelling (another signal quits at once)");
        }
        int p = ovtune_progress();
        // A call accepted just after the first cancel clears the library's flag; ask again.
        if (interrupted() && p != -1) ovtune_cancel();
        std::lock_guard<std::mutex> lock(mu_);
        if (in_clip_) display_->tick(p);
    }
}

}  // namespace ovcli
