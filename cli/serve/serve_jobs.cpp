// The job queue of 'ovtune serve' (serve_jobs.h).
//
//   helpers       state names, ids, times, write_durably, clip_name
//   records       parse_job_record, Service::open, load_earlier, persist, job_json, list, health
//   queue         Service::submit, cancel_or_remove, discard, prune, finish
//   generation    Service::run_worker, generate (the clip maker through an engine),
//                 store (its finishing), run_storer, run_watcher
#include "serve_jobs.h"
#include "serve_workers.h"

#include "json.h"
#include "output.h"
#include "progress.h"
#include "util.h"

#include <ovtune.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ovcli::serve {

namespace {

using Clock = std::chrono::steady_clock;

// Often enough for a smooth bar, rarely enough to cost nothing.
constexpr std::chrono::milliseconds kWatchEvery{50};
// How soon an idle worker's death is seen, and another started in its place.
constexpr std::chrono::milliseconds kIdleCheckEvery{250};
// In a job's directory from the start of its run until its record is final.
constexpr char kRunningMark[] = "running";
// In the scratch directory: the job records replaced since the queue was last idle.
constexpr char kReplaced[] = "replaced";

const char *const kStateNames[] = {"queued", "running", "done", "failed", "cancelled"};

bool state_from_name(const std::string &name, State *out) {
    for (int i = 0; i < 5; i++)
        if (name == kStateNames[i]) {
            *out = static_cast<State>(i);
            return true;
        }
    return false;
}

std::string utc_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string random_id() {
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mu);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
    return buf;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string stage_name(int progress) {
    switch (stage_of(progress).kind) {
    case StageKind::Waiting:
    case StageKind::Starting: return "starting";
    case StageKind::Encoding: return "encoding";
    case StageKind::Sampling: return "sampling";
    case StageKind::Decoding:
    case StageKind::Done: return "decoding";
    }
    return "starting";
}

// Embeds a JSON text as a value; a text that does not parse goes in as a string.
yyjson_mut_val *json_value(yyjson_mut_doc *d, const std::string &text) {
    JsonDoc in(text);
    if (in.root()) return yyjson_val_mut_copy(d, in.root());
    return yyjson_mut_strncpy(d, text.data(), text.size());
}

std::string json_text(yyjson_val *v) {
    if (!v) return "";
    size_t len = 0;
    char *t = yyjson_val_write(v, 0, &len);
    std::string out = t ? std::string(t, len) : "";
    free(t);
    return out;
}

bool sync_dir(const std::string &dir, std::string *err) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int e = fd < 0 ? errno : fsync(fd) == 0 ? 0 : errno;
    if (fd >= 0) close(fd);
    if (e) *err = "cannot sync the directory " + dir + ": " + std::strerror(e);
    return e == 0;
}


// Under a temporary name, flushed, then renamed and the rename flushed: once
// it returns true the file is on disk whole, and on false nothing is left
// under either name. Without sync_parent the rename is flushed by the next
// write to the same directory that has it.
bool write_durably(const std::string &path, const std::string &text, std::string *err,
                   bool sync_parent = true) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    int e = 0;
    for (size_t done = 0; done < text.size() && !e;) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n >= 0)
            done += static_cast<size_t>(n);
        else if (errno != EINTR)
            e = errno;
    }
    if (!e && fsync(fd) != 0) e = errno;
    if (close(fd) != 0 && !e) e = errno;
    if (!e && std::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
    if (e) {
        unlink(tmp.c_str());
        *err = "cannot write " + path + ": " + std::strerror(e);
        return false;
    }
    return !sync_parent || sync_dir(dir_name(path), err);
}

bool ends_with(const std::string &text, const char *end) {
    const size_t n = std::strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// The clip's file name in its job's directory: the extension says the format.
std::string clip_name(const JobRequest &request) {
    const Format *f = find_format(request.format);
    return std::string("clip") + (f ? f->ext : ".wav");
}

void warn(const std::string &text) { std::fprintf(stderr, "ovtune serve: %s\n", text.c_str()); }

// A job.json as written for the directory named id; false when it is not one.
bool parse_job_record(const std::string &text, const std::string &id_of_dir, ServiceJob *job) {
    JsonDoc doc(text);
    yyjson_val *r = doc.root();
    const char *id = json_str(r, "id");
    const char *state = json_str(r, "state");
    const char *prompt = json_str(r, "prompt");
    yyjson_val *prompt_v = yyjson_obj_get(r, "prompt");
    if (!id || !state || !prompt || !state_from_name(state, &job->state) || id != id_of_dir)
        return false;
    job->id = id;
    job->seq = yyjson_get_uint(yyjson_obj_get(r, "seq"));
    job->request.prompt.assign(prompt, yyjson_get_len(prompt_v));
    job->request.seconds = static_cast<int>(yyjson_get_sint(yyjson_obj_get(r, "seconds")));
    job->request.seed = static_cast<int>(yyjson_get_sint(yyjson_obj_get(r, "seed")));
    if (const char *f = json_str(r, "format")) job->request.format = f;
    if (const char *c = json_str(r, "created")) job->created = c;
    if (const char *x = json_str(r, "error")) job->error = x;
    yyjson_val *elapsed = yyjson_obj_get(r, "elapsed_s");
    job->elapsed_s = yyjson_is_num(elapsed) ? yyjson_get_num(elapsed) : -1;
    job->record = json_text(yyjson_obj_get(r, "record"));
    job->manifest = json_text(yyjson_obj_get(r, "manifest"));
    return true;
}

void unlink_all(std::vector<std::string> *paths) {
    for (const std::string &path : *paths) unlink(path.c_str());
    paths->clear();
}

}  // namespace

const char *state_name(State s) { return kStateNames[static_cast<int>(s)]; }

Service::~Service() {
    if (started_) stop("the service stopped");
}

std::string Service::job_dir(const std::string &id) const {
    return cfg_.data_dir + "/clips/" + id;
}
// One generation at a time, and the clips it made being stored beside it:
// each in a directory of its own, kept from job to job.
std::string Service::scratch_parent() const { return cfg_.data_dir + "/scratch"; }
// Removed jobs' directories, moved here in one rename and emptied later.
std::string Service::trash_dir() const { return cfg_.data_dir + "/trash"; }

bool Service::open(const ServiceConfig &config, std::string *err) {
    cfg_ = config;
    for (const char *sub : {"", "/clips", "/scratch", "/trash"}) {
        if (!ensure_writable_dir(cfg_.data_dir + sub, err)) {
            *err = cfg_.data_dir + sub + ": " + *err;
            return false;
        }
    }
    // What a killed run was generating is of no use to anyone.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(cfg_.data_dir + "/scratch", ec))
        fs::remove_all(e.path(), ec);
    // A removal a stop interrupted is finished: what is here left clips/ whole.
    for (const auto &e : fs::directory_iterator(trash_dir(), ec)) fs::remove_all(e.path(), ec);
    const std::string replaced = cfg_.data_dir + "/scratch/" + kReplaced;
    if (mkdir(replaced.c_str(), 0700) != 0) {
        *err = replaced + ": " + std::strerror(errno);
        return false;
    }
    load_earlier();
    prune();
    // Nothing generates yet: the records the start-up replaced can go now.
    unlink_all(&replaced_);
    for (const std::string &dir : trashed_) fs::remove_all(dir, ec);
    trashed_.clear();
    return true;
}

void Service::load_earlier() {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(cfg_.data_dir + "/clips", ec)) {
        const std::string dir = e.path().string();
        const std::string path = dir + "/job.json";
        // Records a stop interrupted while they were written: the one they
        // would have replaced is still whole, or, for a job never
        // acknowledged, there is none.
        bool had_temporary = false;
        for (const auto &f : fs::directory_iterator(dir, ec))
            if (ends_with(f.path().filename().string(), ".tmp")) {
                std::error_code gone;
                had_temporary |= fs::remove(f.path(), gone);
            }
        if (had_temporary && rmdir(dir.c_str()) == 0) continue;
        std::string text, why;
        if (!read_text_file(path, &text, &why)) {
            warn("skipping " + dir + ": cannot read job.json: " + why);
            continue;
        }
        auto job = std::make_shared<ServiceJob>();
        if (!parse_job_record(text, e.path().filename().string(), job.get())) {
            warn("skipping " + dir + ": job.json is not a job record of this service");
            continue;
        }
        const State found = job->state;
        if (job->state == State::Done) {
            job->progress = 100;
            const std::string clip = dir + "/" + clip_name(job->request);
            if (access(clip.c_str(), R_OK) != 0) {
                job->state = State::Failed;
                job->error = "the clip file " + clip + " is missing";
            }
        } else if (!is_final(job->state)) {
            // Older data directories recorded the start in job.json itself.
            const bool ran = job->state == State::Running ||
                             access((dir + "/" + kRunningMark).c_str(), F_OK) == 0;
            job->error = ran ? "the service stopped while it ran" : "the service stopped before it ran";
            job->state = State::Failed;
        }
        job->stage = state_name(job->state);
        if (job->state != State::Done) {
            job->record.clear();
            job->manifest.clear();
            // A kill between moving the clip in and recording it done leaves
            // files that no record vouches for.
            std::error_code gone;
            fs::remove(dir + "/" + clip_name(job->request), gone);
            fs::remove(dir + "/manifest.json", gone);
        }
        if (job->state != found) persist(*job);
        unlink((dir + "/" + kRunningMark).c_str());
        if (job->state == State::Done && job->elapsed_s > 0) {
            auto &t = run_times_[job->request.seconds];
            t.first += job->elapsed_s;
            t.second++;
        }
        next_seq_ = std::max(next_seq_, job->seq + 1);
        job->bytes = dir_bytes(job->id);
        kept_bytes_ += job->bytes;
        jobs_[job->id] = job;
        order_.push_back(job);
    }
    std::sort(order_.begin(), order_.end(),
              [](const auto &a, const auto &b) { return a->seq < b->seq; });
}

void Service::start(std::vector<std::unique_ptr<Engine>> engines) {
    started_ = true;
    if (engines.empty()) {
        std::vector<int> cpus = usable_cpus();
        engines.push_back(std::make_unique<InProcess>(std::move(cpus)));
    }
    {
        // health() may already be asked.
        std::lock_guard<std::mutex> lock(mu_);
        for (auto &e : engines) {
            slots_.push_back(std::make_unique<Slot>());
            slots_.back()->engine = std::move(e);
        }
    }
    for (auto &slot : slots_) {
        Slot &s = *slot;
        s.thread = std::thread([this, &s] { run_worker(s); });
    }
    storer_ = std::thread([this] { run_storer(); });
    watcher_ = std::thread([this] { run_watcher(); });
}

void Service::stop(const std::string &reason) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!stopping_.exchange(true)) {
            stop_reason_ = reason;
            for (auto &job : queue_) finish(*job, State::Failed, reason + " before it ran");
            queue_.clear();
            for (auto &slot : slots_)
                if (slot->running) {
                    slot->running->cancel_requested = true;
                    slot->engine->cancel();
                }
        }
    }
    work_cv_.notify_all();
    changed_cv_.notify_all();
    watch_cv_.notify_all();
    for (auto &slot : slots_)
        if (slot->thread.joinable()) slot->thread.join();
    watch_cv_.notify_all();
    {
        // The clips already made are stored before the service ends.
        std::lock_guard<std::mutex> lock(mu_);
        worker_done_ = true;
    }
    store_cv_.notify_all();
    if (storer_.joinable()) storer_.join();
    if (watcher_.joinable()) watcher_.join();
    scratch_dirs_.remove_all();
    unlink_all(&replaced_);
    std::error_code ec;
    for (const std::string &dir : trashed_) fs::remove_all(dir, ec);
    trashed_.clear();
    rmdir((cfg_.data_dir + "/scratch/" + kReplaced).c_str());
    started_ = false;
}

void Service::bump(ServiceJob &job) {
    job.version++;
    changes_++;
    changed_cv_.notify_all();
}

void Service::bump_queued() {
    // One wake-up for the lot: each is a context switch beside the generation.
    for (auto &q : queue_) q->version++;
    changes_++;
    changed_cv_.notify_all();
}

bool Service::persist(const ServiceJob &job, std::string *why_out) {
    const std::string dir = job_dir(job.id);
    const std::string path = dir + "/job.json";
    std::string why;
    const bool made = mkdir(dir.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) {
        why = "cannot create " + dir + ": " + std::strerror(errno);
        warn(why);
        if (why_out) *why_out = why;
        return false;
    }
    // The record it replaces keeps a name until the queue is idle: a file
    // freed now would have the file system discard its block beside the
    // generation, whose own write then waits.
    const std::string kept =
        cfg_.data_dir + "/scratch/" + kReplaced + "/" + std::to_string(++replaced_made_);
    if (link(path.c_str(), kept.c_str()) == 0) replaced_.push_back(kept);
    if (write_durably(path, job_json(job, true) + "\n", &why) &&
        (!made || sync_dir(dir_name(dir), &why)))
        return true;
    if (made) {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    warn(why);
    if (why_out) *why_out = why;
    return false;
}

void Service::drop_replaced_when_idle() {
    std::vector<std::string> gone, dirs;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!queue_.empty() || any_running() || !to_store_.empty()) return;
        gone.swap(replaced_);
        dirs.swap(trashed_);
    }
    unlink_all(&gone);
    std::error_code ec;
    for (const std::string &dir : dirs) fs::remove_all(dir, ec);
}

// An empty file says that the job started, in place of rewriting its
// record: replacing a file frees its block, which the file system then
// discards while the generation's own write waits behind it.
void Service::mark_running(const ServiceJob &job) {
    const std::string path = job_dir(job.id) + "/" + kRunningMark;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        warn("cannot create " + path + ": " + std::strerror(errno));
    else
        close(fd);
}

void Service::finish(ServiceJob &job, State state, const std::string &error) {
    job.state = state;
    job.stage = state_name(state);
    job.error = error;
    job.elapsed_s = job.started == Clock::time_point{} ? 0 : seconds_since(job.started);
    if (state == State::Done) job.progress = 100;
    persist(job);
    // After the final record, so that a stop between the two still reads as final.
    unlink((job_dir(job.id) + "/" + kRunningMark).c_str());
    job.bytes = dir_bytes(job.id);
    kept_bytes_ += job.bytes;
    bump(job);
    // Before anyone sees it final, so that what is listed is what is kept.
    prune_locked();
}

uint64_t Service::dir_bytes(const std::string &id) const {
    uint64_t n = 0;
    std::error_code ec;
    for (const auto &f : fs::directory_iterator(job_dir(id), ec)) {
        struct stat st;
        if (lstat(f.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            n += static_cast<uint64_t>(st.st_size);
    }
    return n;
}

bool Service::discard(std::shared_ptr<ServiceJob> job, std::string *why) {
    const std::string to = trash_dir() + "/" + job->id;
    if (std::rename(job_dir(job->id).c_str(), to.c_str()) != 0) {
        *why = "cannot move " + job_dir(job->id) + " to " + to + ": " + std::strerror(errno);
        return false;
    }
    // The move is what a restart goes by.
    if (!sync_dir(cfg_.data_dir + "/clips", why)) warn(*why);
    trashed_.push_back(to);
    jobs_.erase(job->id);
    order_.erase(std::find(order_.begin(), order_.end(), job));
    kept_bytes_ -= std::min(kept_bytes_, job->bytes);
    job->version++;
    changes_++;
    changed_cv_.notify_all();
    return true;
}

void Service::prune() {
    std::lock_guard<std::mutex> lock(mu_);
    prune_locked();
}

void Service::prune_locked() {
    if (!cfg_.keep && !cfg_.max_bytes) return;
    std::vector<std::shared_ptr<ServiceJob>> final;
    for (const auto &job : order_)
        if (is_final(job->state)) final.push_back(job);
    // Oldest first; the newest one stays, even when it alone is over the size.
    for (size_t i = 0; i + 1 < final.size(); i++) {
        const bool too_many = cfg_.keep && final.size() - i > cfg_.keep;
        const bool too_big = cfg_.max_bytes && kept_bytes_ > cfg_.max_bytes;
        if (!too_many && !too_big) break;
        std::string why;
        if (!discard(final[i], &why)) warn("cannot remove an old clip: " + why);
    }
}

double Service::expected_run_s(int seconds) const {
    auto it = run_times_.find(seconds);
    if (it == run_times_.end() || it->second.second == 0) return -1;
    return it->second.first / it->second.second;
}

std::string Service::job_json(const ServiceJob &job, bool for_disk) const {
    MutDoc doc;
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_strcpy(d, o, "id", job.id.c_str());
    yyjson_mut_obj_add_str(d, o, "state", state_name(job.state));
    if (for_disk) yyjson_mut_obj_add_uint(d, o, "seq", job.seq);

    long position = -1;
    if (!for_disk && job.state == State::Queued) {
        auto it = std::find_if(queue_.begin(), queue_.end(),
                               [&](const auto &j) { return j.get() == &job; });
        position = it - queue_.begin();
    }
    if (position >= 0)
        yyjson_mut_obj_add_int(d, o, "position", position);
    else
        yyjson_mut_obj_add_null(d, o, "position");
    yyjson_mut_obj_add_strcpy(d, o, "stage", job.stage.c_str());
    const Stage st = stage_of(job.progress);
    if (job.state == State::Running && st.kind == StageKind::Sampling && job.stage == "sampling")
        yyjson_mut_obj_add_int(d, o, "step", st.step);
    else
        yyjson_mut_obj_add_null(d, o, "step");
    yyjson_mut_obj_add_int(d, o, "percent", std::max(0, job.progress));

    double elapsed = -1, eta = -1;
    if (job.state == State::Running) {
        elapsed = seconds_since(job.started);
        eta = left_s(job);
    } else if (is_final(job.state)) {
        elapsed = job.elapsed_s;
    } else if (!for_disk) {
        // The running jobs' time left, then each one ahead, then this one,
        // shared among the engines.
        eta = 0;
        for (const auto &slot : slots_)
            if (slot->running && eta >= 0) {
                const ServiceJob &r = *slot->running;
                const double e = expected_run_s(r.request.seconds);
                eta = e < 0 ? -1 : eta + std::max(0.0, e - seconds_since(r.started));
            }
        for (long i = 0; i <= position && eta >= 0; i++) {
            const double e = expected_run_s(queue_[static_cast<size_t>(i)]->request.seconds);
            eta = e < 0 ? -1 : eta + e;
        }
        if (eta > 0 && slots_.size() > 1) eta /= static_cast<double>(slots_.size());
    }
    if (elapsed >= 0)
        yyjson_mut_obj_add_real(d, o, "elapsed_s", std::round(elapsed * 1000) / 1000);
    else
        yyjson_mut_obj_add_null(d, o, "elapsed_s");
    if (eta >= 0 && !for_disk)
        yyjson_mut_obj_add_real(d, o, "eta_s", std::round(eta * 1000) / 1000);
    else
        yyjson_mut_obj_add_null(d, o, "eta_s");

    yyjson_mut_obj_add_strncpy(d, o, "prompt", job.request.prompt.data(), job.request.prompt.size());
    yyjson_mut_obj_add_int(d, o, "seconds", job.request.seconds);
    yyjson_mut_obj_add_int(d, o, "seed", job.request.seed);
    yyjson_mut_obj_add_strcpy(d, o, "format", job.request.format.c_str());
    yyjson_mut_obj_add_strcpy(d, o, "created", job.created.c_str());
    if (job.state == State::Failed || job.state == State::Cancelled)
        yyjson_mut_obj_add_strcpy(d, o, "error", job.error.c_str());
    if (job.state == State::Done) {
        yyjson_mut_obj_add_val(d, o, "record", json_value(d, job.record));
        yyjson_mut_obj_add_val(d, o, "manifest", json_value(d, job.manifest));
    }
    const std::string url = "/v1/clips/" + job.id;
    yyjson_mut_obj_add_strcpy(d, o, "url", url.c_str());
    yyjson_mut_obj_add_strcpy(d, o, "events", (url + "/events").c_str());
    yyjson_mut_obj_add_strcpy(d, o, "audio", (url + "/audio").c_str());
    return doc.write(o, false);
}

// A running job's time left: from finished clips of its length, else from
// its progress.
double Service::left_s(const ServiceJob &job) const {
    const double elapsed = seconds_since(job.started);
    const double expected = expected_run_s(job.request.seconds);
    if (expected > 0) return std::max(0.0, expected - elapsed);
    if (job.progress >= 20) return elapsed * (100 - job.progress) / job.progress;
    return -1;
}

Service::Submitted Service::submit(const JobRequest &request, std::string *json, std::string *id,
                                   int *retry_after_s, std::string *why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return Submitted::Stopping;
    if (queue_.size() >= cfg_.queue_max) {
        // A place opens when the running job ends; with nothing known of
        // its length yet, the clip's own length is the guess.
        // The first of the running jobs to end opens it.
        double left = -1;
        int seconds = 1;
        for (const auto &slot : slots_)
            if (slot->running) {
                const double l = left_s(*slot->running);
                if (l >= 0 && (left < 0 || l < left)) left = l;
                seconds = seconds == 1 ? slot->running->request.seconds
                                       : std::min(seconds, slot->running->request.seconds);
            }
        if (left < 0) left = seconds;
        *retry_after_s = std::max(1, static_cast<int>(std::ceil(left)));
        return Submitted::Full;
    }
    auto job = std::make_shared<ServiceJob>();
    do job->id = random_id();
    while (jobs_.count(job->id));
    job->seq = next_seq_++;
    job->request = request;
    job->created = utc_now();
    if (!persist(*job, why)) return Submitted::Unrecorded;
    jobs_[job->id] = job;
    order_.push_back(job);
    queue_.push_back(job);
    *id = job->id;
    *json = job_json(*job, false);
    work_cv_.notify_one();
    return Submitted::Ok;
}

bool Service::describe(const std::string &id, std::string *json, uint64_t *version,
                       bool *final) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    *json = job_json(*it->second, false);
    if (version) *version = it->second->version;
    if (final) *final = is_final(it->second->state);
    return true;
}

uint64_t Service::wait_any_change(uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_cv_.wait_for(lock, limit, [&] { return changes_ != seen || stopping_; });
    return changes_;
}

Service::Removal Service::cancel_or_remove(const std::string &id, std::string *json,
                                           std::string *why) {
    Removal done = Removal::Removed;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = jobs_.find(id);
        if (it == jobs_.end()) return Removal::Unknown;
        if (!is_final(it->second->state)) {
            cancel_locked(it->second, json);
            done = Removal::Cancelling;
        } else if (!discard(it->second, why)) {
            return Removal::Failed;
        }
    }
    drop_replaced_when_idle();
    return done;
}

void Service::cancel_locked(const std::shared_ptr<ServiceJob> &found, std::string *json) {
    ServiceJob &job = *found;
    if (job.state == State::Queued) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), found));
        finish(job, State::Cancelled, "cancelled before it ran");
        bump_queued();
    } else if (Slot *slot = job.state == State::Running ? slot_of(found) : nullptr;
               slot && !job.cancel_requested) {
        // (A job that is only being stored has nothing left to stop.)
        job.cancel_requested = true;
        // Under the lock: its engine cannot start the next job meanwhile, so
        // the request reaches this one or, if it has just ended, nothing.
        slot->engine->cancel();
    }
    *json = job_json(job, false);
}

bool Service::clip_path(const std::string &id, std::string *path, std::string *state,
                        std::string *format, std::string *download) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) {
        state->clear();
        return false;
    }
    *state = state_name(it->second->state);
    if (it->second->state != State::Done) return false;
    const JobRequest &r = it->second->request;
    *path = job_dir(id) + "/" + clip_name(r);
    *format = r.format;
    const Format *f = find_format(r.format);
    *download = "out_" + std::to_string(r.seed) + (f ? f->ext : ".wav");
    return true;
}

std::string Service::list(size_t limit, const std::string &before, bool *before_ok) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t end = order_.size();  // exclusive, walking down
    *before_ok = true;
    if (!before.empty()) {
        auto it = std::find_if(order_.begin(), order_.end(),
                               [&](const auto &j) { return j->id == before; });
        if (it == order_.end()) {
            *before_ok = false;
            return "";
        }
        end = static_cast<size_t>(it - order_.begin());
    }
    std::string out = "{\"clips\":[";
    size_t n = 0;
    size_t i = end;
    for (; i > 0 && n < limit; i--, n++) {
        if (n) out += ',';
        out += job_json(*order_[i - 1], false);
    }
    out += "],\"next\":";
    out += (i > 0 && n > 0) ? "\"" + order_[i]->id + "\"" : "null";
    out += "}";
    return out;
}

std::string Service::health() const {
    std::lock_guard<std::mutex> lock(mu_);
    MutDoc doc;
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_str(d, o, "status", stopping_ ? "stopping" : "ok");
    yyjson_mut_obj_add_uint(d, o, "queued", queue_.size());
    // The oldest job being generated.
    const ServiceJob *oldest = nullptr;
    for (const auto &slot : slots_)
        if (slot->running && (!oldest || slot->running->seq < oldest->seq))
            oldest = slot->running.get();
    if (oldest)
        yyjson_mut_obj_add_strcpy(d, o, "running", oldest->id.c_str());
    else
        yyjson_mut_obj_add_null(d, o, "running");
    yyjson_mut_val *workers = yyjson_mut_obj_add_arr(d, o, "workers");
    for (const auto &slot : slots_) {
        yyjson_mut_val *w = yyjson_mut_arr_add_obj(d, workers);
        yyjson_mut_obj_add_int(d, w, "pid", slot->engine->pid());
        yyjson_mut_obj_add_strcpy(d, w, "cpus", cpu_list_text(slot->engine->cpus()).c_str());
        yyjson_mut_obj_add_str(d, w, "state",
                               slot->engine->restarting() ? "restarting" : slot->state);
        if (slot->running)
            yyjson_mut_obj_add_strcpy(d, w, "job", slot->running->id.c_str());
        else
            yyjson_mut_obj_add_null(d, w, "job");
    }
    yyjson_mut_obj_add_real(d, o, "uptime_s", std::round(seconds_since(up_since_) * 10) / 10);
    yyjson_mut_obj_add_str(d, o, "version", ovtune_version());
    yyjson_mut_val *data = yyjson_mut_obj_add_obj(d, o, "data");
    yyjson_mut_obj_add_strcpy(d, data, "dir", cfg_.data_dir.c_str());
    yyjson_mut_obj_add_uint(d, data, "jobs", order_.size());
    yyjson_mut_obj_add_uint(d, data, "bytes", kept_bytes_);
    if (cfg_.keep)
        yyjson_mut_obj_add_uint(d, data, "keep", cfg_.keep);
    else
        yyjson_mut_obj_add_null(d, data, "keep");
    if (cfg_.max_bytes)
        yyjson_mut_obj_add_uint(d, data, "max_bytes", cfg_.max_bytes);
    else
        yyjson_mut_obj_add_null(d, data, "max_bytes");
    struct statvfs fsinfo;
    if (statvfs(cfg_.data_dir.c_str(), &fsinfo) == 0)
        yyjson_mut_obj_add_uint(d, data, "free_bytes",
                                static_cast<uint64_t>(fsinfo.f_bavail) * fsinfo.f_frsize);
    else
        yyjson_mut_obj_add_null(d, data, "free_bytes");
    return doc.write(o, false);
}

bool Service::any_running() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const auto &s) { return s->running; });
}

Slot *Service::slot_of(const std::shared_ptr<ServiceJob> &job) {
    for (auto &slot : slots_)
        if (slot->running == job) return slot.get();
    return nullptr;
}

void Service::run_worker(Slot &slot) {
    std::chrono::seconds backoff{1};
    bool waited = false;
    for (;;) {
        std::shared_ptr<ServiceJob> job;
        drop_replaced_when_idle();
        if (waited) {
            std::unique_lock<std::mutex> lock(mu_);
            // Woken now and then, so that ready() sees an idle worker die.
            work_cv_.wait_for(lock, kIdleCheckEvery,
                              [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
        }
        // A worker that died is started again at once, and one that died
        // while idle before it takes the job; one that cannot be is tried
        // again later, the jobs left to the others meanwhile.
        waited = true;
        std::string why;
        if (!slot.engine->ready(&why)) {
            waited = false;
            warn(why + "; trying again in " + std::to_string(backoff.count()) + " s");
            std::unique_lock<std::mutex> lock(mu_);
            slot.state = "restarting";
            if (work_cv_.wait_for(lock, backoff, [&] { return stopping_.load(); })) return;
            backoff = std::min<std::chrono::seconds>(backoff * 2, std::chrono::seconds(30));
            continue;
        }
        backoff = std::chrono::seconds(1);
        {
            std::unique_lock<std::mutex> lock(mu_);
            slot.state = "idle";
            if (stopping_) return;
            if (queue_.empty()) continue;  // another engine took it
            job = queue_.front();
            queue_.pop_front();
            slot.running = job;
            slot.state = "busy";
            job->state = State::Running;
            job->stage = "starting";
            job->started = Clock::now();
            mark_running(*job);
            bump(*job);
            bump_queued();
        }
        watch_cv_.notify_one();
        generate(slot, job);
        std::lock_guard<std::mutex> lock(mu_);
        slot.running.reset();
        slot.state = "idle";
        waited = false;
    }
}

void Service::generate(Slot &slot, const std::shared_ptr<ServiceJob> &job) {
    std::string why;
    const std::string scratch = scratch_dirs_.take(scratch_parent(), &why);
    if (!why.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        finish(*job, State::Failed, why);
        return;
    }
    const MadeClip made = slot.engine->generate(job->id, job->request, scratch);
    if (made.outcome != ClipOutcome::Done) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_)
                finish(*job, State::Failed, stop_reason_ + " while it ran");
            else if (made.outcome == ClipOutcome::Cancelled)
                finish(*job, State::Cancelled, "cancelled");  // the library's text names its C function
            else
                finish(*job, State::Failed, made.text);
        }
        scratch_dirs_.give_back(scratch_parent(), scratch);
        return;
    }
    // Storing the clip is left to another thread, so that the next
    // generation need not wait for it.
    std::lock_guard<std::mutex> lock(mu_);
    job->scratch = scratch;
    job->made_wav = made.wav;
    job->record = made.record;
    job->stage = "writing";
    job->progress = 100;
    bump(*job);
    to_store_.push_back(job);
    store_cv_.notify_one();
}

void Service::store(const std::shared_ptr<ServiceJob> &job) {
    const std::string &scratch = job->scratch;
    const std::string dir = job_dir(job->id);
    std::string why;
    MadeClip made;
    made.outcome = ClipOutcome::Done;
    made.record = job->record;
    made.wav = job->made_wav;
    ClipRequest r = clip_request(job->request);
    r.file = dir + "/" + clip_name(job->request);
    Finishing how;
    // Its rename and the clip's are flushed with the final record's.
    how.manifest = dir + "/manifest.json";
    how.durable = true;
    how.overwrite = true;
    // Nothing shows the levels, so no time goes into measuring them; nor
    // does the service tag its clips.
    FinishedClip finished;
    const Placed placed = !r.format ? Placed::Failed
                                    : finish_clip(r, made, scratch, clip_manifest(r, cfg_.models, false),
                                                  how, &finished, &why);
    {
        std::lock_guard<std::mutex> lock(mu_);
        job->made_wav.clear();
        if (!r.format) {
            finish(*job, State::Failed, "unknown format " + job->request.format);
        } else if (placed != Placed::Ok) {
            finish(*job, State::Failed,
                   "cannot store the clip as " + job->request.format + ": " + why);
        } else {
            job->manifest = finished.manifest_json;
            finish(*job, State::Done, "");
            auto &t = run_times_[job->request.seconds];
            t.first += job->elapsed_s;
            t.second++;
        }
    }
    scratch_dirs_.give_back(scratch_parent(), scratch);
}

void Service::run_storer() {
    for (;;) {
        std::shared_ptr<ServiceJob> job;
        {
            std::unique_lock<std::mutex> lock(mu_);
            store_cv_.wait(lock, [&] { return !to_store_.empty() || worker_done_; });
            if (to_store_.empty()) return;
            job = to_store_.front();
            to_store_.pop_front();
        }
        store(job);
        drop_replaced_when_idle();
    }
}

void Service::run_watcher() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (stopping_ && !any_running()) return;
        for (auto &slot : slots_) {
            if (!slot->running || slot->running->state != State::Running ||
                slot->running->stage == "writing")
                continue;
            ServiceJob &job = *slot->running;
            const int p = slot->engine->progress();
            if (p >= 0 && p != job.progress) {
                job.progress = p;
                job.stage = stage_name(p);
                bump(job);
            }
            // A request made before the library's worker began had no
            // effect; ask again until it lands or decoding has begun.
            if (job.cancel_requested) slot->engine->cancel();
        }
        // A running job is read at every tick; an idle service does not wake.
        if (any_running())
            watch_cv_.wait_for(lock, kWatchEvery);
        else
            watch_cv_.wait(lock, [&] { return any_running() || stopping_; });
    }
}

ClipRequest clip_request(const JobRequest &r) {
    ClipRequest c;
    c.prompt = r.prompt;
    c.seconds = r.seconds;
    c.seed = r.seed;
    c.format = find_format(r.format);
    return c;
}

}  // namespace ovcli::serve
