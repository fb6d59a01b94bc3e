// The generation side of 'ovtune serve': Engine, what makes one clip (the
// library in this process, or a worker process of its own, WorkerProcess);
// the CPU split between workers and the rule of --workers auto; and the
// worker process's own loop (run_serve_worker, in commands.h).
#pragma once

#include "clip.h"
#include "serve_jobs.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ovcli::serve {

class Engine {
  public:
    virtual ~Engine() = default;
    // Makes the clip in dir (absolute, empty, this call's alone); blocks.
    virtual MadeClip generate(const std::string &id, const JobRequest &r, const std::string &dir) = 0;
    // The library's progress of the running generation, -1 when none.
    virtual int progress() = 0;
    // Asks the running generation to stop; may be called again and again.
    virtual void cancel() = 0;
    // Ready for a job: a worker that died is started again. False with why
    // when it cannot be (the caller retries).
    virtual bool ready(std::string *why) = 0;
    virtual pid_t pid() const = 0;
    virtual const std::vector<int> &cpus() const = 0;
    // Being started again after it died (ready is at work).
    virtual bool restarting() const { return false; }
};

// The library loaded in this process, as the service ran before workers.
class InProcess : public Engine {
  public:
    explicit InProcess(std::vector<int> cpus) : cpus_(std::move(cpus)) {}
    MadeClip generate(const std::string &id, const JobRequest &r, const std::string &dir) override;
    int progress() override;
    void cancel() override;
    bool ready(std::string *) override { return true; }
    pid_t pid() const override;
    const std::vector<int> &cpus() const override { return cpus_; }

  private:
    const std::vector<int> cpus_;
};

// Where a worker's parent tells of a worker's death: a line without the
// tool's prefix. The service's goes to stderr; a batch's passes its display.
using WorkerLog = std::function<void(const std::string &)>;

// A process of its own running 'ovtune' as a worker: the library loaded
// once, held to its CPUs, fed one job at a time over a socket (one JSON
// message a packet: a job or a cancel in; the load, progress and the outcome
// out). Used by 'ovtune serve --workers' and by 'ovtune --jobs'.
class WorkerProcess : public Engine {
  public:
    WorkerProcess(std::string tool, std::string models, std::vector<int> cpus, WorkerLog log)
        : tool_(std::move(tool)), models_(std::move(models)), cpus_(std::move(cpus)),
          log_(std::move(log)) {}
    ~WorkerProcess() override;
    // Starts the process and waits for its models to load; false with why.
    bool start(std::string *why);
    // The two halves of start, so that several load at once.
    bool spawn(std::string *why);
    bool await_load(std::string *why);
    MadeClip generate(const std::string &id, const JobRequest &r, const std::string &dir) override;
    int progress() override { return progress_.load(); }
    void cancel() override;
    bool ready(std::string *why) override;
    pid_t pid() const override { return pid_.load(); }
    const std::vector<int> &cpus() const override { return cpus_; }
    bool restarting() const override { return restarting_.load(); }
    // The growth of its resident memory while the models loaded, in bytes.
    uint64_t load_bytes() const { return load_bytes_; }

  private:
    // Reaps the process once its socket has closed; the reason it ended.
    std::string reap();
    void close_socket();

    const std::string tool_, models_;
    const std::vector<int> cpus_;
    const WorkerLog log_;
    int sock_ = -1;
    std::atomic<pid_t> pid_{0};
    std::atomic<int> progress_{-1};
    std::atomic<bool> restarting_{false};
    std::mutex send_mu_;  // cancels come from another thread than jobs
    std::string running_id_;
    uint64_t load_bytes_ = 0;
};

// The CPUs this process may use: its affinity mask, cut to its cgroup's CPU
// quota when that is smaller.
std::vector<int> usable_cpus();
// cpus split into n contiguous shares as even as can be; n <= cpus.size().
std::vector<std::vector<int>> split_cpus(const std::vector<int> &cpus, size_t n);
// Bytes that may still be taken without swapping: MemAvailable, and the
// room under the cgroup's memory limit (v2 or v1) when that is smaller; 0
// when unknown.
uint64_t available_memory(uint64_t *total);
// How many workers the memory holds once the first has loaded and taken
// worker_bytes (docs/server.md gives the rule); SIZE_MAX when either is
// unknown.
size_t workers_in_memory(uint64_t worker_bytes, uint64_t available, uint64_t total);
// How many workers --workers auto starts, from the CPUs and, once the first
// worker has loaded, the memory one takes.
size_t auto_workers(size_t cpus, uint64_t worker_bytes, uint64_t available, uint64_t total);
// Why n workers asked for by name (option "--workers" or "--jobs") do not fit
// in the memory, or "" when they do.
std::string memory_refusal(const char *option, size_t n, uint64_t worker_bytes,
                           uint64_t available, uint64_t total);
// The workers option's value checked against the CPUs (cpus of them): 1 for
// auto where they hold one worker only (the process itself then works), else
// n (0: auto). Throws UsageError for more workers than CPUs; who is "this
// service" or "this run".
int workers_for_cpus(const char *option, int n, size_t cpus, const char *who);

// How the workers are started: the option that asked (for the messages), and
// where they tell of a death.
struct WorkerStart {
    const char *option = "--workers";
    WorkerLog log;
    size_t most = 0;  // auto starts no more (a batch's jobs); 0: no bound
};

// n worker processes (0: as many as auto picks), each loaded, on shares of
// the CPUs; note says what auto chose. False with why when one cannot start,
// or when n were asked for and the first one's load shows that they do not
// fit in the memory.
bool start_workers(const std::string &models, size_t n, const WorkerStart &how,
                   std::vector<std::unique_ptr<Engine>> *out, std::string *why, std::string *note);

// "0-3,8": the CPUs as the kernel lists them.
std::string cpu_list_text(const std::vector<int> &cpus);

}  // namespace ovcli::serve
