// 'ovtune --jobs N': the clips of a run made by N worker processes at once
// (the workers of 'ovtune serve --workers', serve_workers.h), each on its
// share of the CPUs with the models loaded once. ClipWorkers hands the jobs
// out in the run's order; the caller takes the results in that order too.
#pragma once

#include "clip.h"
#include "serve_workers.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace ovcli {

class ClipWorkers {
  public:
    struct Clip {
        std::string id;  // names the job in the workers' messages
        std::string prompt;
        int seconds = 0;
        int seed = 0;
        std::string dir;  // absolute, empty, this clip's alone
    };

    // n workers (0: auto, no more than most unless 0) on shares of the CPUs
    // this process may use, each loaded; null with why when one cannot start
    // or they do not fit in the memory. note says what auto chose; log tells
    // of a worker's death.
    static std::unique_ptr<ClipWorkers> start(const std::string &models, size_t n, size_t most,
                                              serve::WorkerLog log, std::string *why,
                                              std::string *note);
    // Waits for the clips being made, then ends the workers.
    ~ClipWorkers();
    ClipWorkers(const ClipWorkers &) = delete;
    ClipWorkers &operator=(const ClipWorkers &) = delete;

    // Hands the clip to the next worker free, waiting for one. What became of
    // it comes through the future; a clip handed after cancel() is cancelled.
    std::shared_future<MadeClip> make(Clip clip);
    // Stops every clip being made and every one handed after.
    void cancel();
    // The clip the display follows, by id, and the library's progress of it
    // (-1 while it is not being made).
    void show(const std::string &id);
    int progress();
    // Kills every worker at once, for an exit that cannot wait.
    void kill_all();
    size_t size() const { return slots_.size(); }

  private:
    struct Task {
        Clip clip;
        std::promise<MadeClip> done;
    };
    struct Slot {
        std::unique_ptr<serve::Engine> engine;
        std::string running;  // the id of its clip, "" when idle
        bool retired = false; // could not be started again
        std::thread thread;
    };
    ClipWorkers() = default;
    void loop(Slot &slot);

    std::mutex mu_;
    std::condition_variable work_cv_, free_cv_;
    std::deque<Task> queue_;
    std::vector<std::unique_ptr<Slot>> slots_;
    size_t idle_ = 0;   // workers free for a clip, less the clips handed to them
    size_t live_ = 0;   // workers not retired
    std::string last_death_;  // why the last one retired
    std::string shown_;
    bool cancelled_ = false, quit_ = false;
    serve::WorkerLog log_;
};

}  // namespace ovcli
