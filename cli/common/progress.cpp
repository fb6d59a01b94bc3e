// Progress display and Ctrl-C handling (progress.h).
//
//   text          clip_label, bar, fit, wrap_rows, stage_of, stage_text, the lines
//   estimate      Estimator
//   displays      the bar, plain and quiet displays, make_display
//   signals       Watcher: the blocked signals, the watcher thread, the forced exit
#include "progress.h"

#include "util.h"

#include <ovtune.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace ovcli {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A batch: more than one clip, or an input whose count is not known.
bool several(int count) { return count > 1 || count == kUnknownCount; }

std::string clip_label(const ClipInfo &clip) {
    std::string s;
    if (clip.count == kUnknownCount)
        s = "clip " + std::to_string(clip.index + 1) + " ";
    else if (clip.count > 1)
        s = "clip " + std::to_string(clip.index + 1) + "/" + std::to_string(clip.count) + " ";
    return s + "seed " + std::to_string(clip.seed);
}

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
        if (width > 1 && longer.size() > width - 1) break;
        line = longer;
    }
    return fit(line, width);
}

// Columns of UTF-8 text: its code points (the tool's lines hold no wide characters).
size_t columns(const std::string &s, size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to; i++) n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    return n;
}

// The byte where `cols` columns from `from` end, not inside a character.
size_t after_columns(const std::string &s, size_t from, size_t cols) {
    size_t i = from;
    for (size_t n = 0; i < s.size(); i++) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == cols) break;
    }
    return i;
}

std::string left_text(double left) { return left >= 0 ? "~" + format_duration(left) + " left" : ""; }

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
    // One write on unbuffered stderr, so that a Ctrl-C's echo cannot land
    // between the text and its newline.
    std::fputs((text + '\n').c_str(), stream);
    errno = 0;
    const int flushed = std::fflush(stream);
    if (stream == stdout) note_stdout_flush(flushed);
}

void put(const std::string &s) {
    std::fputs(s.c_str(), stderr);
    std::fflush(stderr);
}

// A clip's start: when the display comes to it, unless it began before.
Clock::time_point began(const ClipInfo &clip) {
    return clip.began == Clock::time_point{} ? Clock::now() : clip.began;
}

class BarDisplay : public Display {
  public:
    explicit BarDisplay(int count) : count_(count), run_t0_(Clock::now()) {}

    void clip_begin(const ClipInfo &clip) override {
        clip_ = clip;
        t0_ = began(clip);
        progress_ = 0;
        live_ = true;
        est_.clip_begin();
        draw();
    }
    void tick(int progress) override {
        if (!live_) return;
        // -1 before the call is accepted and after it returns: keep the last value.
        if (progress > progress_) progress_ = progress;
        est_.observe(progress, seconds_since(t0_));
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
        if (several(count_)) draw_overall_only();
    }
    void note(const std::string &text, FILE *stream) override {
        // The bar and the overall line below it go, and the text comes in
        // rows the terminal need not wrap: a wrapped row would push the
        // overall line over the text.
        put("\r\033[J");
        write_line(isatty(fileno(stream)) ? wrap_rows(text, terminal_width()) : text, stream);
        if (finished_) return;
        if (live_)
            draw();
        else if (several(count_) && done_ > 0)
            draw_overall_only();
    }
    void finish() override {
        if (several(count_)) put("\r\033[K" + overall_text(0, true) + "\n");
        finished_ = true;
    }
    // The cursor is on the bar line, the overall line if any below it.
    const char *erase() const override { return "\r\033[J"; }

  private:
    std::string overall_text(int progress, bool final = false) {
        double left = -1;
        if (final)
            left = -1;
        else if (live_)
            left = est_.overall_left(seconds_since(t0_), count_ - done_ - 1, clip_.at_once);
        else if (est_.per_clip() >= 0)
            left = (count_ - done_) * est_.per_clip() / clip_.at_once;
        return overall_line(done_, count_, live_ ? progress : 0, seconds_since(run_t0_), left,
                            terminal_width());
    }
    void draw() {
        size_t w = terminal_width();
        double elapsed = seconds_since(t0_);
        std::string s = "\r\033[K" +
                        bar_line(clip_, progress_, elapsed, est_.clip_left(elapsed), w);
        if (several(count_)) s += "\n\033[K" + overall_text(progress_) + "\033[A\r";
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

class PlainDisplay : public Display {
  public:
    explicit PlainDisplay(int count) : count_(count), run_t0_(Clock::now()) {}

    void clip_begin(const ClipInfo &clip) override {
        clip_ = clip;
        t0_ = began(clip);
        last_ = StageKind::Waiting;
    }
    void tick(int progress) override {
        Stage s = stage_of(progress);
        if (s.kind == StageKind::Waiting || s.kind == StageKind::Done) return;
        // The library's stages only move forward; a lower reading is a stale one.
        if (static_cast<int>(s.kind) <= static_cast<int>(last_)) return;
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
        if (several(count_)) {
            double left = (count_ - done_) * est_.per_clip() / clip_.at_once;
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

class QuietDisplay : public Display {
  public:
    void clip_begin(const ClipInfo &) override {}
    void tick(int) override {}
    void clip_end(ClipEnd) override {}
    void note(const std::string &text, FILE *stream) override { write_line(text, stream); }
    void finish() override {}
};

}  // namespace

std::string wrap_rows(const std::string &text, size_t width) {
    if (width < 2) return text;
    const size_t room = width - 1;  // as fit(): never the last column
    const std::string indent = room >= 16 ? "    " : "";
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string row;
        size_t pos = start;
        bool first = true;
        while (pos < end) {
            const std::string lead = first ? "" : indent;
            const size_t avail = room - columns(lead, 0, lead.size());
            if (columns(text, pos, end) <= avail) {
                row = lead + text.substr(pos, end - pos);
                pos = end;
            } else {
                const size_t limit = after_columns(text, pos, avail);
                size_t cut = text.rfind(' ', limit);
                const bool at_space = cut != std::string::npos && cut > pos;
                if (!at_space) cut = limit;
                row = lead + text.substr(pos, cut - pos);
                pos = at_space ? text.find_first_not_of(' ', cut) : cut;
                if (pos == std::string::npos) pos = end;
            }
            out += (first ? "" : "\n") + row;
            first = false;
        }
        if (end == text.size()) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}


Stage stage_of(int progress) {
    if (progress < OVTUNE_PROGRESS_ACCEPTED) return {StageKind::Waiting, 0};
    if (progress < OVTUNE_PROGRESS_TOKENIZED) return {StageKind::Starting, 0};
    if (progress < OVTUNE_PROGRESS_CONDITIONED) return {StageKind::Encoding, 0};
    if (progress < OVTUNE_PROGRESS_SAMPLED) {
        int step = 0;
        for (int i = kSteps; i > 0; i--)
            if (progress_after_step(i - 1) <= progress) {
                step = i;
                break;
            }
        return {StageKind::Sampling, step};
    }
    if (progress < OVTUNE_PROGRESS_DONE) return {StageKind::Decoding, 0};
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

void Estimator::clip_begin() {
    progress_ = -1;
    sampling_t_ = step_t_ = decode_t_ = -1;
    first_step_ = step_ = changed_step_ = 0;
    changed_t_ = -1;
}

void Estimator::observe(int progress, double elapsed) {
    // -1 before the call is accepted and after it returns; stages never go back.
    if (progress <= progress_) return;
    progress_ = progress;
    const Stage s = stage_of(progress);
    if (s.kind == StageKind::Sampling) {
        if (sampling_t_ < 0) {
            // Seen late by up to one poll; a step already done then is not timed.
            sampling_t_ = elapsed;
            first_step_ = step_ = s.step;
            step_t_ = elapsed;
        } else if (s.step > step_) {
            if (step_ == first_step_) {
                changed_step_ = s.step;
                changed_t_ = elapsed;
            }
            step_ = s.step;
            step_t_ = elapsed;
        }
    } else if (s.kind == StageKind::Decoding && decode_t_ < 0) {
        decode_t_ = elapsed;
    }
}

void Estimator::clip_finished(double seconds) {
    total_ += seconds;
    done_++;
    if (decode_t_ >= 0 && seconds >= decode_t_) {
        decode_total_ += seconds - decode_t_;
        decodes_++;
    }
}

double Estimator::step_time() const {
    // Between two changes of step both ends are seen equally late; from the
    // start of sampling only the second one is.
    if (step_ > changed_step_ && changed_step_ > 0)
        return (step_t_ - changed_t_) / (step_ - changed_step_);
    if (step_ > first_step_) return (step_t_ - sampling_t_) / (step_ - first_step_);
    return -1;
}

double Estimator::decoder_cost(double step) const {
    return decodes_ > 0 ? decode_total_ / decodes_ : kDecoderSteps * step;
}

double Estimator::clip_left(double elapsed) const {
    if (progress_ >= OVTUNE_PROGRESS_DONE) return 0;
    if (done_ > 0) {
        double left = total_ / done_ - elapsed;
        if (left >= 0) return left;
    }
    const double step = step_time();
    if (step < 0) return -1;
    const Stage s = stage_of(progress_);
    double left = -1;
    if (s.kind == StageKind::Sampling)
        left = (kSteps - step_) * step - (elapsed - step_t_) + decoder_cost(step);
    else if (s.kind == StageKind::Decoding)
        left = decoder_cost(step) - (elapsed - decode_t_);
    // Past its estimate a stage gives no figure rather than a wrong "0s".
    return left > 0 ? left : -1;
}

double Estimator::per_clip() const { return done_ > 0 ? total_ / done_ : -1; }

double Estimator::overall_left(double elapsed, int clips_after_this, int at_once) const {
    double left = clip_left(elapsed);
    if (left < 0) return -1;
    double per_clip = done_ > 0 ? total_ / done_ : elapsed + left;
    return left + clips_after_this * per_clip / at_once;
}

std::string bar_line(const ClipInfo &clip, int progress, double elapsed, double left,
                     size_t width) {
    Stage s = stage_of(progress);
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
    std::string rate;
    if (clips_done > 0 && elapsed > 0) {
        char text[48];
        std::snprintf(text, sizeof text, "%.1f clips/min", clips_done * 60.0 / elapsed);
        rate = text;
    }
    // No total, so no share of it and no time left.
    if (count == kUnknownCount)
        return fit_parts({"overall " + std::to_string(clips_done) + " done",
                          format_duration(elapsed) + " elapsed", rate},
                         width);
    int live = clips_done < count ? progress : 0;
    if (live < 0) live = 0;
    int percent = (clips_done * 100 + live) / (count > 0 ? count : 1);
    return fit_parts({"overall " + std::to_string(clips_done) + "/" + std::to_string(count) +
                          " " + bar(percent),
                      format_duration(elapsed) + " elapsed", rate,
                      clips_done < count ? left_text(left) : ""},
                     width);
}

std::string plain_stage_line(const ClipInfo &clip, Stage stage, double elapsed) {
    std::string what = stage.kind == StageKind::Sampling
                           ? "sampling (" + std::to_string(kSteps) + " steps)"
                           : stage_text(stage);
    return clip_label(clip) + ": " + what + " [" + format_duration(elapsed) + "]";
}

std::unique_ptr<Display> make_display(const std::string &mode, int count) {
    if (mode == "bar") return std::make_unique<BarDisplay>(count);
    if (mode == "plain") return std::make_unique<PlainDisplay>(count);
    return std::make_unique<QuietDisplay>();
}

std::string display_mode_for_stderr(bool quiet) {
    if (quiet) return "none";
    const char *term = std::getenv("TERM");
    if (isatty(STDERR_FILENO) && !(term && std::strcmp(term, "dumb") == 0)) return "bar";
    return "plain";
}

namespace {

sigset_t cancel_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
}

}  // namespace

void Watcher::block_interrupts() {
    const sigset_t set = cancel_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Watcher::Watcher(Display *display) : display_(display) {
    // The signals arrive through a descriptor, beside one that ends the wait
    // at once when the command is done, instead of at the next tick.
    const sigset_t set = cancel_signals();
    sig_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = write(wake_fd_, &one, sizeof one);
        (void)ignored;
    }
    thread_.join();
    for (int fd : {sig_fd_, wake_fd_})
        if (fd >= 0) close(fd);
}

int Watcher::wait_signal() {
    constexpr int kTickMs = 50;
    if (sig_fd_ < 0 || wake_fd_ < 0) {
        const sigset_t set = cancel_signals();
        const struct timespec tick = {0, kTickMs * 1000 * 1000};
        const int sig = sigtimedwait(&set, nullptr, &tick);
        return sig > 0 ? sig : 0;
    }
    struct pollfd fds[2] = {{sig_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, kTickMs) <= 0 || !(fds[0].revents & POLLIN)) return 0;
    struct signalfd_siginfo info;
    return read(sig_fd_, &info, sizeof info) == sizeof info ? static_cast<int>(info.ssi_signo) : 0;
}

void Watcher::clip_begin(const ClipInfo &clip) {
    std::lock_guard<std::mutex> lock(mu_);
    {
        std::lock_guard<std::mutex> state(state_mu_);
        in_clip_ = true;
    }
    display_->clip_begin(clip);
}

void Watcher::clip_end(ClipEnd how) {
    std::lock_guard<std::mutex> lock(mu_);
    {
        std::lock_guard<std::mutex> state(state_mu_);
        in_clip_ = false;
    }
    display_->clip_end(how);
}

void Watcher::note(const std::string &text, FILE *stream) {
    std::lock_guard<std::mutex> lock(mu_);
    display_->note(text, stream);
}

void Watcher::finish() {
    std::lock_guard<std::mutex> lock(mu_);
    display_->finish();
}

void Watcher::on_force_exit(std::function<void()> fn) {
    std::lock_guard<std::mutex> hook(hook_mu_);
    std::lock_guard<std::mutex> state(state_mu_);
    force_exit_ = std::move(fn);
}

void Watcher::follow(std::function<int()> progress, std::function<void()> cancel) {
    // Once this returns no old hook is still running: what it points at may go.
    std::lock_guard<std::mutex> hook(hook_mu_);
    std::lock_guard<std::mutex> state(state_mu_);
    progress_ = std::move(progress);
    cancel_ = std::move(cancel);
}

int Watcher::progress() {
    std::lock_guard<std::mutex> hook(hook_mu_);
    std::function<int()> fn;
    {
        std::lock_guard<std::mutex> state(state_mu_);
        fn = progress_;
    }
    return fn ? fn() : ovtune_progress();
}

void Watcher::cancel() {
    std::lock_guard<std::mutex> hook(hook_mu_);
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> state(state_mu_);
        fn = cancel_;
    }
    if (fn)
        fn();
    else
        ovtune_cancel();
}

void Watcher::force_exit() {
    // Kept to the exit: no hook set later may free what this one uses.
    std::unique_lock<std::mutex> hook(hook_mu_);
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> state(state_mu_);
        fn = force_exit_;
    }
    // The command's hook removes its scratch directories, with whatever the
    // library was writing there.
    if (fn) fn();
    // Unbuffered and only when it cannot block: a full stderr must not keep
    // the process alive either.
    const std::string msg = std::string(display_->erase()) + "ovtune: interrupted\n";
    struct pollfd out = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) == 1 && (out.revents & POLLOUT)) {
        ssize_t ignored = write(STDERR_FILENO, msg.data(), msg.size());
        (void)ignored;
    }
    _exit(kInterrupted - SIGINT + first_signal_.load());
}

void Watcher::loop() {
    std::string cancel_note;
    while (!stop_.load()) {
        const int sig = wait_signal();
        if (sig > 0) {
            int none = 0;
            first_signal_.compare_exchange_strong(none, sig);
            if (interrupts_.fetch_add(1) + 1 >= 2) force_exit();
            cancel();
            if (sig == SIGINT)
                cancel_note = "ovtune: cancelling (press Ctrl-C again to quit at once)";
            else
                cancel_note = std::string("ovtune: ") + (sig == SIGTERM ? "SIGTERM" : "SIGHUP") +
                              ": cancelling (another signal quits at once)";
        }
        int p = progress();
        // A call accepted just after the first cancel clears the library's flag; ask again.
        if (interrupted() && p != -1) cancel();
        // The main thread may hold the display in a write that blocks (stdout
        // a full pipe): then the note and the bar wait, the next Ctrl-C does not.
        std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
        if (!lock) continue;
        if (!cancel_note.empty()) display_->note(cancel_note, stderr);
        cancel_note.clear();
        if (in_clip_) display_->tick(p);
    }
}

}  // namespace ovcli
