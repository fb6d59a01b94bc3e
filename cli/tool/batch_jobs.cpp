// ClipWorkers (batch_jobs.h): starting the workers, handing them clips, a
// thread for each that feeds its worker one clip at a time and starts it
// again when it dies, cancel, and the workers' end.
#include "batch_jobs.h"

#include <csignal>
#include <utility>

#include <signal.h>

namespace ovcli {

std::unique_ptr<ClipWorkers> ClipWorkers::start(const std::string &models, size_t n, size_t most,
                                                serve::WorkerLog log, std::string *why,
                                                std::string *note) {
    serve::WorkerStart how;
    how.option = "--jobs";
    how.log = log;
    how.most = most;
    std::vector<std::unique_ptr<serve::Engine>> engines;
    if (!serve::start_workers(models, n, how, &engines, why, note)) return nullptr;
    std::unique_ptr<ClipWorkers> w(new ClipWorkers);
    w->log_ = std::move(log);
    for (auto &e : engines) {
        w->slots_.push_back(std::make_unique<Slot>());
        w->slots_.back()->engine = std::move(e);
    }
    w->idle_ = w->live_ = w->slots_.size();
    for (auto &s : w->slots_) {
        Slot *slot = s.get();
        ClipWorkers *self = w.get();
        slot->thread = std::thread([self, slot] { self->loop(*slot); });
    }
    return w;
}

ClipWorkers::~ClipWorkers() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
    }
    work_cv_.notify_all();
    for (auto &s : slots_)
        if (s->thread.joinable()) s->thread.join();
}

std::shared_future<MadeClip> ClipWorkers::make(Clip clip) {
    Task task;
    task.clip = std::move(clip);
    std::shared_future<MadeClip> out = task.done.get_future().share();
    std::unique_lock<std::mutex> lock(mu_);
    free_cv_.wait(lock, [this] { return idle_ > 0 || live_ == 0 || cancelled_; });
    if (cancelled_ || live_ == 0) {
        MadeClip r;
        r.outcome = cancelled_ ? ClipOutcome::Cancelled : ClipOutcome::Failed;
        r.text = cancelled_ ? OVTUNE_CANCELLED_TEXT : "no worker is left: " + last_death_;
        task.done.set_value(std::move(r));
        return out;
    }
    idle_--;
    queue_.push_back(std::move(task));
    lock.unlock();
    work_cv_.notify_one();
    return out;
}

void ClipWorkers::cancel() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        cancelled_ = true;
        for (auto &s : slots_)
            if (!s->running.empty() && s->engine) s->engine->cancel();
    }
    free_cv_.notify_all();
}

void ClipWorkers::show(const std::string &id) {
    std::lock_guard<std::mutex> lock(mu_);
    shown_ = id;
}

int ClipWorkers::progress() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &s : slots_)
        if (!shown_.empty() && s->running == shown_) return s->engine->progress();
    return -1;
}

void ClipWorkers::kill_all() {
    // From the thread of a forced exit, which must not wait: a worker whose
    // slot is busy meanwhile dies with this process all the same.
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock) return;
    for (auto &s : slots_)
        if (s->engine && s->engine->pid() > 0) ::kill(s->engine->pid(), SIGKILL);
}

void ClipWorkers::loop(Slot &slot) {
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mu_);
            work_cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (queue_.empty()) break;
            task = std::move(queue_.front());
            queue_.pop_front();
            if (cancelled_) {
                idle_++;
                MadeClip r;
                r.outcome = ClipOutcome::Cancelled;
                r.text = OVTUNE_CANCELLED_TEXT;
                task.done.set_value(std::move(r));
                continue;
            }
            slot.running = task.clip.id;
        }
        MadeClip r;
        // A worker that died, busy or idle, is started again before its next clip.
        std::string why;
        if (!slot.engine->ready(&why)) {
            r.text = why;
            size_t live = 0;
            {
                std::lock_guard<std::mutex> lock(mu_);
                slot.running.clear();
                live = --live_;
                last_death_ = why;
            }
            log_(why + "; " + std::to_string(live) + " of " + std::to_string(slots_.size()) +
                 " workers go on");
            free_cv_.notify_all();
            task.done.set_value(std::move(r));
            break;
        }
        serve::JobRequest req;
        req.prompt = task.clip.prompt;
        req.seconds = task.clip.seconds;
        req.seed = task.clip.seed;
        r = slot.engine->generate(task.clip.id, req, task.clip.dir);
        {
            std::lock_guard<std::mutex> lock(mu_);
            slot.running.clear();
            idle_++;
        }
        free_cv_.notify_all();
        task.done.set_value(std::move(r));
    }
    // Ended from the thread that may have started it, since a worker dies
    // with the thread that started it: so it unloads and exits.
    std::unique_ptr<serve::Engine> engine;
    {
        std::lock_guard<std::mutex> lock(mu_);
        engine = std::move(slot.engine);
    }
    engine.reset();
}

}  // namespace ovcli
