// The jobs of 'ovtune serve': the queue, the generation thread, the job
// records kept under the data directory. Knows nothing of HTTP.
#pragma once

#include "clip.h"
#include "manifest.h"
#include "output.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovcli::serve {

enum class State { Queued, Running, Done, Failed, Cancelled };
const char *state_name(State s);
inline bool is_final(State s) { return s != State::Queued && s != State::Running; }

struct JobRequest {
    std::string prompt;
    int seconds = 10;
    int seed = 0;
    std::string format = "wav";
};
// What the clip maker is asked for it, placed nowhere yet.
ClipRequest clip_request(const JobRequest &r);

struct ServiceJob {
    std::string id;
    uint64_t seq = 0;  // order of acceptance, kept across restarts
    JobRequest request;
    std::string created;  // UTC, ISO 8601
    State state = State::Queued;
    std::string stage = "queued";
    int progress = 0;
    bool cancel_requested = false;
    std::chrono::steady_clock::time_point started;
    double elapsed_s = -1;  // set when final
    std::string error;
    std::string scratch;           // where it is made, from the start of its run
    std::string made_wav;          // the library's clip in scratch, until it is stored
    std::string record, manifest;  // JSON texts, when done
    uint64_t version = 0;          // bumped at every change a client can see
    uint64_t bytes = 0;            // its directory's files, once final
};

class Engine;

// One generation at a time on each engine; the service has one or more.
struct Slot {
    std::unique_ptr<Engine> engine;
    std::shared_ptr<ServiceJob> running;  // the one it is generating
    const char *state = "idle";    // idle, busy, restarting
    std::thread thread;
};

struct ServiceConfig {
    std::string data_dir;  // absolute
    size_t queue_max = 32;
    size_t keep = 0;         // finished jobs kept, oldest removed first; 0: all
    uint64_t max_bytes = 0;  // most bytes their directories take; 0: no limit
    ModelHashes models;
};

class Service {
  public:
    Service() = default;
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Creates the data directory's layout and takes over what an earlier run
    // left there: its finished jobs are listed again, its unfinished ones are
    // failed. False with the reason when the directory is unusable.
    bool open(const ServiceConfig &config, std::string *err);
    // Starts a generation thread for each engine (none given: the library of
    // this process), the thread that stores their clips, and the progress
    // watcher.
    void start(std::vector<std::unique_ptr<Engine>> engines = {});
    // Refuses new jobs, fails the queued ones, cancels the running one and
    // waits for it to end; reason goes into their error texts.
    void stop(const std::string &reason);

    enum class Submitted { Ok, Full, Stopping, Unrecorded };
    // Ok once the job's record is on disk; Unrecorded, with why, when it
    // could not be written (nothing of it is left then).
    Submitted submit(const JobRequest &request, std::string *job_json, std::string *id,
                     int *retry_after_s, std::string *why);

    // The job as JSON, its version and whether it is final; false for an unknown id.
    bool describe(const std::string &id, std::string *json, uint64_t *version, bool *final);
    // Waits until any job has changed since the count seen, the service
    // stops, or the time runs out; the count of changes so far.
    uint64_t wait_any_change(uint64_t seen, std::chrono::milliseconds limit);
    enum class Removal { Unknown, Cancelling, Removed, Failed };
    // A queued or running job is cancelled (json: it as it is now); a final
    // one is removed with its files.
    Removal cancel_or_remove(const std::string &id, std::string *json, std::string *why);
    // The clip's path when the job is done; else false with its state name
    // ("" for an unknown id). download: the name the tool gives the file.
    bool clip_path(const std::string &id, std::string *path, std::string *state,
                   std::string *format, std::string *download);
    // Newest first; before_ok is false when before names no job.
    std::string list(size_t limit, const std::string &before, bool *before_ok);
    std::string health() const;
    bool stopping() const { return stopping_.load(); }

  private:
    std::string job_json(const ServiceJob &job, bool for_disk) const;
    double expected_run_s(int seconds) const;  // from finished clips; < 0 unknown
    void bump(ServiceJob &job);
    void bump_queued();  // every queued job's position moved
    bool persist(const ServiceJob &job, std::string *why = nullptr);
    // Moves a final job's directory out of clips/ (the removal's one step a
    // crash could split); its files go when the queue is next idle.
    // By value: the caller's may be the one in jobs_, which this erases.
    bool discard(std::shared_ptr<ServiceJob> job, std::string *why);
    void cancel_locked(const std::shared_ptr<ServiceJob> &job, std::string *json);
    // Discards the oldest final jobs beyond --keep and --max-disk.
    void prune();
    void prune_locked();
    uint64_t dir_bytes(const std::string &id) const;
    double left_s(const ServiceJob &running) const;  // < 0 unknown
    void mark_running(const ServiceJob &job);
    void drop_replaced_when_idle();
    void finish(ServiceJob &job, State state, const std::string &error);
    void run_worker(Slot &slot);
    bool any_running() const;
    Slot *slot_of(const std::shared_ptr<ServiceJob> &job);
    void run_watcher();
    void generate(Slot &slot, const std::shared_ptr<ServiceJob> &job);
    void store(const std::shared_ptr<ServiceJob> &job);
    void run_storer();
    std::string job_dir(const std::string &id) const;
    std::string scratch_parent() const;
    std::string trash_dir() const;
    void load_earlier();

    ServiceConfig cfg_;
    mutable std::mutex mu_;
    std::condition_variable work_cv_;     // the worker waits for a job
    std::condition_variable changed_cv_;  // event streams wait for a change
    std::condition_variable store_cv_;    // the storer waits for a clip
    std::condition_variable watch_cv_;    // the progress watcher waits for a run
    std::map<std::string, std::shared_ptr<ServiceJob>> jobs_;
    std::vector<std::shared_ptr<ServiceJob>> order_;  // by seq
    std::deque<std::shared_ptr<ServiceJob>> queue_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::deque<std::shared_ptr<ServiceJob>> to_store_;
    bool worker_done_ = false;
    std::map<int, std::pair<double, int>> run_times_;  // seconds -> (sum, count)
    uint64_t next_seq_ = 1;
    uint64_t changes_ = 0;  // of any job, for wait_any_change
    ScratchDirs scratch_dirs_;
    // Replaced job records, removed when the queue is next idle.
    std::vector<std::string> replaced_;
    uint64_t replaced_made_ = 0;
    std::vector<std::string> trashed_;  // directories under trash/ to remove when idle
    uint64_t kept_bytes_ = 0;           // of the final jobs listed
    std::string stop_reason_;
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    std::chrono::steady_clock::time_point up_since_ = std::chrono::steady_clock::now();
    std::thread storer_, watcher_;
};

}  // namespace ovcli::serve
