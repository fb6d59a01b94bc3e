// Runs the real ovtune binary for the tool's tests.
#pragma once

#include <gtest/gtest.h>

#include <yyjson.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace clitest {

namespace fs = std::filesystem;

// The build's paths, compiled in, so that a test runs alone as well as under
// ctest; a build without the demo directory has neither of the last two.
#ifndef OVTUNE_TEST_DEMO
#define OVTUNE_TEST_DEMO ""
#define OVTUNE_TEST_FIXTURES ""
#endif

inline std::string tool() { return OVTUNE_CLI; }
inline std::string demo_dir() { return OVTUNE_TEST_DEMO; }
inline std::string fixture(const std::string &name) { return OVTUNE_TEST_FIXTURES "/" + name; }

#define REQUIRE_DEMO()                                                        \
    do {                                                                      \
        if (clitest::demo_dir().empty()) GTEST_SKIP() << "no demo directory"; \
    } while (0)

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
    long max_rss_kb = 0;  // the child's peak resident memory
};

struct RunOptions {
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> env;  // set in the child
    std::vector<std::string> unset = {"OVTUNE_MODELS"};
    std::string stdout_path;  // a file for the child's stdout instead of the pipe
    std::string stdin_path;   // a file for the child's stdin instead of /dev/null
    // Called with the child's pid and all of its stderr so far, after each read.
    std::function<void(pid_t, const std::string &)> on_stderr;
};

// Sends the child one signal as soon as its stderr shows trigger; sent says
// whether it did.
inline void signal_when(RunOptions &opt, const std::string &trigger, int sig, bool &sent) {
    sent = false;
    opt.on_stderr = [&sent, trigger, sig](pid_t pid, const std::string &err) {
        if (!sent && err.find(trigger) != std::string::npos) {
            kill(pid, sig);
            sent = true;
        }
    };
}

inline void interrupt_when(RunOptions &opt, const std::string &trigger, bool &sent) {
    signal_when(opt, trigger, SIGINT, sent);
}

inline Result run(const std::vector<std::string> &args, const RunOptions &opt = {}) {
    Result r;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    std::vector<std::string> argv_s = {tool()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        if (!opt.stdout_path.empty()) {
            int fd = open(opt.stdout_path.c_str(), O_WRONLY);
            if (fd < 0) _exit(127);
            dup2(fd, 1);
        }
        dup2(err_pipe[1], 2);
        int in_fd = open(opt.stdin_path.empty() ? "/dev/null" : opt.stdin_path.c_str(), O_RDONLY);
        if (in_fd < 0) _exit(127);
        dup2(in_fd, 0);
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(127);
        for (const std::string &u : opt.unset) unsetenv(u.c_str());
        for (const auto &kv : opt.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            if (i == 1 && opt.on_stderr) opt.on_stderr(pid, r.err);
        }
    }
    int ws = 0;
    struct rusage ru {};
    while (wait4(pid, &ws, 0, &ru) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.max_rss_kb = ru.ru_maxrss;
    return r;
}

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ovtune-cli-test-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

// The chunks of a RIFF/WAVE file: id and body, in order; empty when it is none.
inline std::vector<std::pair<std::string, std::string>> wav_chunks(const std::string &path) {
    const std::string b = read_file(path);
    std::vector<std::pair<std::string, std::string>> out;
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return out;
    for (size_t pos = 12; pos + 8 <= b.size();) {
        uint32_t size = 0;
        for (int k = 3; k >= 0; k--) size = (size << 8) | static_cast<unsigned char>(b[pos + 4 + k]);
        out.emplace_back(b.substr(pos, 4), b.substr(pos + 8, size));
        pos += 8 + size + (size & 1);
    }
    return out;
}

// The size of a WAV file's sample data, or -1 when it has none.
inline long wav_data_bytes(const std::string &path) {
    for (const auto &c : wav_chunks(path))
        if (c.first == "data") return static_cast<long>(c.second.size());
    return -1;
}

// A word for sh, single-quoted (the tests' paths and words hold no quote).
inline std::string sh_quote(const std::string &s) { return "'" + s + "'"; }

// A shell command's exit status (-1 when it did not exit) and its standard output.
struct Shell {
    int status = -1;
    std::string out;
};

inline Shell shell(const std::string &cmd) {
    Shell r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int ws = pclose(p);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return r;
}

// SHA-256 by coreutils, independent of the tool's own hashing.
inline std::string sha256sum(const std::string &path) {
    std::string cmd = "sha256sum '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "";
    char buf[256] = {0};
    std::string out = fgets(buf, sizeof buf, p) ? buf : "";
    pclose(p);
    return out.substr(0, out.find(' '));
}

class Json {
  public:
    explicit Json(const std::string &text) : doc_(yyjson_read(text.data(), text.size(), 0)) {}
    ~Json() { yyjson_doc_free(doc_); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    yyjson_val *root() const { return doc_ ? yyjson_doc_get_root(doc_) : nullptr; }
    yyjson_val *operator[](const char *key) const { return yyjson_obj_get(root(), key); }

  private:
    yyjson_doc *doc_;
};

inline std::string str(yyjson_val *v) {
    const char *s = yyjson_get_str(v);
    return s ? s : "";
}

}  // namespace clitest
