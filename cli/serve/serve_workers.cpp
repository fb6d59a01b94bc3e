// The engines of 'ovtune serve' (serve_workers.h): InProcess, the library of
// this process; WorkerProcess, the parent's end of a worker; the CPUs and
// memory the workers are sized by, and --workers auto; run_serve_worker, the
// worker's own loop.
#include "serve_workers.h"

#include "commands.h"

#include "json.h"
#include "util.h"

#include "ovtune_cpus.h"

#include <ovtune.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovcli {
namespace serve {

namespace {

// The worker's end of its socket, as the parent hands it over.
constexpr int kWorkerFd = 3;
// Larger than any message, a job's prompt escaped six bytes for one.
constexpr size_t kMaxMessage = 65536;
static_assert(kMaxMessage > 6 * kMaxPromptBytes + 4096, "a job's message fits in one packet");
// How often the worker looks at the library's progress while it generates.
constexpr int kProgressEveryMs = 50;

bool send_message(int fd, const std::string &text) {
    for (;;) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<size_t>(n) == text.size();
        if (errno != EINTR) return false;
    }
}

// One message; "" when the other end has closed (or the socket failed).
std::string recv_message(int fd) {
    std::string buf(kMaxMessage, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd, &buf[0], buf.size(), 0);
        if (n > 0) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        if (n == 0 || errno != EINTR) return "";
    }
}

// {"key": text}
std::string message(const char *key, const std::string &text) {
    MutDoc doc;
    yyjson_mut_val *o = yyjson_mut_obj(doc.get());
    yyjson_mut_obj_add_strncpy(doc.get(), o, key, text.data(), text.size());
    return doc.write(o, false);
}

uint64_t resident_bytes() {
    std::ifstream f("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    if (!(f >> size >> resident)) return 0;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// A "Key:   N kB" line of /proc/meminfo, in bytes; 0 when missing.
uint64_t meminfo(const std::string &text, const char *key) {
    const size_t at = text.find(std::string("\n") + key + ":");
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + std::strlen(key) + 2, nullptr, 10) * 1024;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

// --- In this process ---------------------------------------------------------

MadeClip InProcess::generate(const std::string &, const JobRequest &r, const std::string &dir) {
    return make_clip(clip_request(r), dir);
}

int InProcess::progress() { return ovtune_progress(); }
void InProcess::cancel() { ovtune_cancel(); }
pid_t InProcess::pid() const { return getpid(); }

// --- A worker process, the parent's end ----------------------------------------

WorkerProcess::~WorkerProcess() {
    // Its end of the socket closed, the worker unloads and exits.
    if (sock_ >= 0) {
        close_socket();
        reap();
    }
}

void WorkerProcess::close_socket() {
    std::lock_guard<std::mutex> lock(send_mu_);
    close(sock_);
    sock_ = -1;
}

bool WorkerProcess::start(std::string *why) { return spawn(why) && await_load(why); }

bool WorkerProcess::spawn(std::string *why) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        *why = std::string("cannot make the worker's socket: ") + std::strerror(errno);
        return false;
    }
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Made before the fork: the child may only make async-signal-safe calls.
    const std::string flag = "--serve-worker";
    char *const argv[] = {const_cast<char *>(tool_.c_str()), const_cast<char *>(flag.c_str()),
                          const_cast<char *>(models_.c_str()), nullptr};
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus_)
        if (c < CPU_SETSIZE) CPU_SET(c, &set);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("cannot start a worker: ") + std::strerror(errno);
        close(sv[0]);
        close(sv[1]);
        if (devnull >= 0) close(devnull);
        return false;
    }
    if (pid == 0) {
        // A worker never outlives the service, even one killed with SIGKILL.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        // Its loading thread's mask is what the library sizes its pools by.
        sched_setaffinity(0, sizeof set, &set);
        if (devnull >= 0) dup2(devnull, STDOUT_FILENO);  // stdout is the service's
        if (sv[1] == kWorkerFd)
            fcntl(kWorkerFd, F_SETFD, 0);
        else
            dup2(sv[1], kWorkerFd);
        // No client connection or listening socket stays open in it.
        close_range(kWorkerFd + 1, ~0U, 0);
        execv(tool_.c_str(), argv);
        _exit(127);
    }
    close(sv[1]);
    if (devnull >= 0) close(devnull);
    {
        std::lock_guard<std::mutex> lock(send_mu_);
        sock_ = sv[0];
    }
    pid_ = pid;
    progress_ = -1;
    return true;
}

bool WorkerProcess::await_load(std::string *why) {
    const pid_t pid = pid_;
    const std::string first = recv_message(sock_);
    JsonDoc d(first);
    if (yyjson_val *b = yyjson_obj_get(d.root(), "loaded")) {
        load_bytes_ = yyjson_get_uint(b);
        return true;
    }
    const char *error = json_str(d.root(), "load_error");
    close_socket();
    const std::string ended = reap();
    *why = "the worker (PID " + std::to_string(pid) + ") " +
           (error ? std::string("could not load the models: ") + error
                  : ended + " while it loaded the models");
    return false;
}

bool start_workers(const std::string &models, size_t n, const WorkerStart &how,
                   std::vector<std::unique_ptr<Engine>> *out, std::string *why, std::string *note) {
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) {
        *why = std::string("cannot find the tool's own program (/proc/self/exe): ") +
               std::strerror(errno);
        return false;
    }
    const std::string tool(self, static_cast<size_t>(len));
    const std::vector<int> cpus = usable_cpus();
    size_t count = n ? n : auto_workers(cpus.size(), 0, 0, 0);
    if (!n && how.most) count = std::min(count, how.most);
    std::vector<std::vector<int>> shares = split_cpus(cpus, count);
    // Started from this thread, which outlives them: a worker dies with the
    // thread that started it.
    std::vector<std::unique_ptr<WorkerProcess>> started;
    auto make = [&](size_t i) {
        return std::make_unique<WorkerProcess>(tool, models, shares[i], how.log);
    };
    started.push_back(make(0));
    if (!started[0]->start(why)) return false;
    // The first one's load says what each takes.
    uint64_t total = 0;
    const uint64_t avail = available_memory(&total);
    const uint64_t each = started[0]->load_bytes();
    if (n) {
        *why = memory_refusal(how.option, n, each, avail, total);
        if (!why->empty()) return false;
    } else {
        const size_t fit = std::min(count, auto_workers(cpus.size(), each, avail, total));
        if (fit < count) {
            count = fit;
            shares = split_cpus(cpus, count);
            started[0] = make(0);
            if (!started[0]->start(why)) return false;
        }
        char text[200];
        std::snprintf(text, sizeof text,
                      "%s auto: %zu (%zu CPUs; a worker's load took %.0f MiB, %.0f MiB "
                      "available of %.0f MiB)",
                      how.option, count, cpus.size(), each / 1048576.0, avail / 1048576.0,
                      total / 1048576.0);
        *note = text;
    }
    // The others load at the same time.
    for (size_t i = 1; i < count; i++) {
        started.push_back(make(i));
        if (!started.back()->spawn(why)) return false;
    }
    for (size_t i = 1; i < count; i++)
        if (!started[i]->await_load(why)) return false;
    for (auto &w : started) out->push_back(std::move(w));
    return true;
}

std::string WorkerProcess::reap() {
    const pid_t pid = pid_.exchange(0);
    if (pid <= 0) return "ended";
    int status = 0;
    // Its socket closes as it exits; one that closed it and lingers is ended.
    for (int i = 0; i < 100; i++) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return "ended";
        if (i == 99) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

bool WorkerProcess::ready(std::string *why) {
    if (sock_ >= 0) {
        // An idle worker says nothing: anything readable is its end.
        pollfd p{sock_, POLLIN, 0};
        if (poll(&p, 1, 0) == 0) return true;
        const pid_t pid = pid_;
        close_socket();
        log_("the worker (PID " + std::to_string(pid) + ") " + reap() + "; starting another");
    }
    restarting_ = true;
    const bool ok = start(why);
    restarting_ = false;
    return ok;
}

MadeClip WorkerProcess::generate(const std::string &id, const JobRequest &r,
                                 const std::string &dir) {
    MadeClip out;
    MutDoc doc;
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_strcpy(d, o, "job", id.c_str());
    yyjson_mut_obj_add_strncpy(d, o, "prompt", r.prompt.data(), r.prompt.size());
    yyjson_mut_obj_add_int(d, o, "seconds", r.seconds);
    yyjson_mut_obj_add_int(d, o, "seed", r.seed);
    yyjson_mut_obj_add_strcpy(d, o, "dir", dir.c_str());
    const pid_t pid = pid_;
    {
        std::lock_guard<std::mutex> lock(send_mu_);
        running_id_ = id;
    }
    progress_ = 0;
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(send_mu_);
        sent = sock_ >= 0 && send_message(sock_, doc.write(o, false));
    }
    for (;;) {
        const std::string text = sent ? recv_message(sock_) : "";
        if (text.empty()) {
            close_socket();
            const std::string ended = reap();
            const std::string worker = "the worker (PID " + std::to_string(pid) + ") " + ended;
            out.text = worker + " while making this clip";
            log_(worker + " while making clip " + id + "; starting another");
            break;
        }
        JsonDoc m(text);
        if (yyjson_val *p = yyjson_obj_get(m.root(), "progress")) {
            progress_ = static_cast<int>(yyjson_get_int(p));
            continue;
        }
        const char *error = json_str(m.root(), "error");
        out = generation_outcome(json_str(m.root(), "record"),
                                 error ? error : "the worker sent an unreadable message", dir);
        break;
    }
    progress_ = -1;
    std::lock_guard<std::mutex> lock(send_mu_);
    running_id_.clear();
    return out;
}

void WorkerProcess::cancel() {
    std::lock_guard<std::mutex> lock(send_mu_);
    // Named, so that a cancel that crosses the job's end stops no other.
    if (sock_ >= 0 && !running_id_.empty()) send_message(sock_, message("cancel", running_id_));
}

// --- Sizing ------------------------------------------------------------------

std::vector<int> usable_cpus() {
    std::vector<int> out;
    for (int n = 1024; n <= (1 << 20) && out.empty(); n *= 2) {
        cpu_set_t *set = CPU_ALLOC(n);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(n);
        const bool ok = sched_getaffinity(0, size, set) == 0;
        if (ok)
            for (int c = 0; c < n; c++)
                if (CPU_ISSET_S(c, size, set)) out.push_back(c);
        CPU_FREE(set);
        if (!ok && errno != EINVAL) break;
    }
    const int32_t quota = ov_cgroup_quota_cpus("");
    if (quota > 0 && static_cast<size_t>(quota) < out.size()) out.resize(static_cast<size_t>(quota));
    return out;
}

std::vector<std::vector<int>> split_cpus(const std::vector<int> &cpus, size_t n) {
    std::vector<std::vector<int>> out(n);
    for (size_t i = 0; i < n; i++)
        out[i].assign(cpus.begin() + static_cast<long>(i * cpus.size() / n),
                      cpus.begin() + static_cast<long>((i + 1) * cpus.size() / n));
    return out;
}

uint64_t available_memory(uint64_t *total) {
    const std::string info = "\n" + slurp("/proc/meminfo");
    uint64_t avail = meminfo(info, "MemAvailable");
    *total = meminfo(info, "MemTotal");
    // A container's limit is its cgroup's, which MemAvailable does not see:
    // v2's memory.max, or v1's memory.limit_in_bytes (a huge number for none),
    // in the process's cgroup or, without a cgroup namespace's view, at the
    // mount's root.
    const std::string groups = "\n" + slurp("/proc/self/cgroup");
    struct Layout {
        const char *line, *mount, *limit, *used;
    };
    for (const Layout &l : {Layout{"\n0::/", "/sys/fs/cgroup", "/memory.max", "/memory.current"},
                            Layout{":memory:/", "/sys/fs/cgroup/memory", "/memory.limit_in_bytes",
                                   "/memory.usage_in_bytes"}}) {
        const size_t at = groups.find(l.line);
        if (at == std::string::npos) continue;
        const size_t from = at + std::strlen(l.line) - 1;
        const std::string path = groups.substr(from, groups.find('\n', from) - from);
        for (const std::string &dir : {l.mount + path, std::string(l.mount)}) {
            const std::string max = slurp(dir + l.limit);
            if (max.empty()) continue;
            const uint64_t limit = std::strtoull(max.c_str(), nullptr, 10);
            if (max.compare(0, 3, "max") == 0 || limit == 0 || limit >= (1ull << 62)) break;
            const uint64_t used = std::strtoull(slurp(dir + l.used).c_str(), nullptr, 10);
            const uint64_t room = limit > used ? limit - used : 0;
            *total = *total ? std::min(*total, limit) : limit;
            avail = avail ? std::min(avail, room) : room;
            break;
        }
    }
    return avail;
}

namespace {

// Half as much again as a load for what a generation adds to the models.
uint64_t worker_need(uint64_t worker_bytes) { return worker_bytes + worker_bytes / 2; }
uint64_t memory_margin(uint64_t total) { return std::max<uint64_t>(256ull << 20, total / 10); }
double mib(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace

size_t workers_in_memory(uint64_t worker_bytes, uint64_t available, uint64_t total) {
    if (worker_bytes == 0 || available == 0) return SIZE_MAX;
    // The first worker's load is already out of what is available, but not
    // what its generations add.
    const uint64_t margin = memory_margin(total) + worker_bytes / 2;
    const uint64_t more = available > margin ? (available - margin) / worker_need(worker_bytes) : 0;
    return static_cast<size_t>(std::min<uint64_t>(SIZE_MAX - 1, more) + 1);
}

size_t auto_workers(size_t cpus, uint64_t worker_bytes, uint64_t available, uint64_t total) {
    // Two CPUs a worker: a generation uses more badly (docs/PERFORMANCE.md).
    const size_t by_cpus = std::max<size_t>(1, cpus / 2);
    return std::min(by_cpus, workers_in_memory(worker_bytes, available, total));
}

std::string memory_refusal(const char *option, size_t n, uint64_t worker_bytes,
                           uint64_t available, uint64_t total) {
    const size_t fit = workers_in_memory(worker_bytes, available, total);
    if (n <= fit) return "";
    char text[400];
    std::snprintf(text, sizeof text,
                  "%s %zu does not fit in the memory: the first worker's load took %.0f MiB, so "
                  "each of the other %zu needs %.0f MiB with what a generation adds, and %.0f "
                  "MiB is available beside a margin of %.0f MiB and what the first one's "
                  "generations add; %zu %s (%s %zu, or %s auto)",
                  option, n, mib(worker_bytes), n - 1, mib(worker_need(worker_bytes)),
                  mib(available), mib(memory_margin(total)), fit, fit == 1 ? "fits" : "fit",
                  option, fit, option);
    return text;
}

int workers_for_cpus(const char *option, int n, size_t cpus, const char *who) {
    // auto with CPUs for one worker only: the process itself, as 1.
    const int workers = n == 0 && auto_workers(cpus, 0, 0, 0) == 1 ? 1 : n;
    if (workers > 1 && static_cast<size_t>(workers) > cpus)
        throw UsageError{std::string(option) + " " + std::to_string(n) +
                         " needs a CPU for each worker; " + who + " may use " +
                         std::to_string(cpus) + " (its affinity mask and CPU quota)"};
    return workers;
}

std::string cpu_list_text(const std::vector<int> &cpus) {
    std::string out;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) j++;
        if (!out.empty()) out += ',';
        out += std::to_string(cpus[i]);
        if (j > i) out += '-' + std::to_string(cpus[j]);
        i = j + 1;
    }
    return out;
}

// --- The worker process --------------------------------------------------------

}  // namespace serve

int run_serve_worker(const std::string &models) {
    using namespace serve;
    struct stat st;
    if (fstat(kWorkerFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "ovtune: --serve-worker is run by 'ovtune serve --workers N' and "
                             "'ovtune --jobs N' only "
                             "(descriptor %d is not its socket)\n", kWorkerFd);
        return 2;
    }
    const int fd = kWorkerFd;
    const uint64_t before = resident_bytes();
    if (ovtune_load(models.c_str()) != 0) {
        send_message(fd, message("load_error", ovtune_last_error()));
        return 1;
    }
    const uint64_t after = resident_bytes();
    {
        MutDoc doc;
        yyjson_mut_val *o = yyjson_mut_obj(doc.get());
        yyjson_mut_obj_add_uint(doc.get(), o, "loaded", after > before ? after - before : 0);
        send_message(fd, doc.write(o, false));
    }
    for (;;) {
        const std::string text = recv_message(fd);
        if (text.empty()) break;  // the service has closed its end
        JsonDoc m(text);
        const char *id = json_str(m.root(), "job");
        if (!id) continue;  // a cancel that came after its job ended
        const std::string job = id;
        ClipRequest request;
        request.prompt = json_str(m.root(), "prompt") ? json_str(m.root(), "prompt") : "";
        request.seconds = static_cast<int>(yyjson_get_int(yyjson_obj_get(m.root(), "seconds")));
        request.seed = static_cast<int>(yyjson_get_int(yyjson_obj_get(m.root(), "seed")));
        const char *dir = json_str(m.root(), "dir");
        if (!dir) {
            send_message(fd, message("error", "the worker was given no scratch directory"));
            continue;
        }
        std::atomic<bool> over{false};
        MadeClip out;
        std::thread gen([&] {
            out = make_clip(request, dir);
            over = true;
        });
        bool cancelled = false;
        int shown = -1;
        while (!over) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, kProgressEveryMs) > 0) {
                const std::string in = recv_message(fd);
                if (in.empty()) _exit(1);  // the service is gone: nobody wants the clip
                JsonDoc c(in);
                if (const char *which = json_str(c.root(), "cancel"); which && job == which)
                    cancelled = true;
            }
            // A request made before the library's thread began has no
            // effect: asked again until it lands or decoding has begun.
            if (cancelled) ovtune_cancel();
            const int now = ovtune_progress();
            if (now >= 0 && now != shown && !over) {
                shown = now;
                send_message(fd, "{\"progress\":" + std::to_string(now) + "}");
            }
        }
        gen.join();
        const bool done = out.outcome == ClipOutcome::Done;
        send_message(fd, done ? message("record", out.record) : message("error", out.text));
    }
    ovtune_unload();
    return 0;
}

}  // namespace ovcli
