// A second Ctrl-C ends the tool at once: while its stdout is a full pipe
// that nobody reads, and on a terminal, where it leaves whole lines.
#include "harness.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <sys/file.h>
#include <sys/stat.h>

using namespace clitest;

namespace {

// Whether a SIGINT sent to pid is still waiting to be taken.
bool sigint_pending(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
    return false;
}

TEST(CtrlC, TwiceEndsTheToolWhileStdoutIsAFullPipe) {
    REQUIRE_DEMO();
    TempDir tmp;
    const std::string fifo = tmp / "stdout";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Held open and never read, filled to the brim first: the tool's first
    // write to stdout blocks.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0) << std::strerror(errno);
    const std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    while (write(filler, block.data(), 1) > 0) {
    }
    close(filler);

    // The Ctrl-Cs come from another thread: once the clip is done the tool
    // writes nothing more to stderr. The second waits until the first has
    // been taken, as two signals pending at once are one.
    std::mutex mu;
    std::condition_variable cv;
    pid_t pid = 0;
    bool exited = false;
    int sent = 0;
    RunOptions opt;
    opt.cwd = tmp.path();
    opt.stdout_path = fifo;
    opt.on_stderr = [&](pid_t p, const std::string &err) {
        std::lock_guard<std::mutex> lock(mu);
        if (pid == 0 && err.find("seed 5: done in") != std::string::npos) {
            pid = p;
            cv.notify_all();
        }
    };
    std::thread interrupter([&] {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return pid != 0 || exited; });
        if (exited) return;
        // Not a speed check: only what ends a tool that hangs (one that never
        // takes the first signal, or ignores the second), so that the test
        // fails instead of waiting for ctest's timeout.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        kill(pid, SIGINT);
        sent = 1;
        while (!exited && sigint_pending(pid) && std::chrono::steady_clock::now() < give_up)
            cv.wait_for(lock, std::chrono::milliseconds(10));
        if (exited) return;
        if (!sigint_pending(pid)) {
            kill(pid, SIGINT);
            sent = 2;
        }
        if (!cv.wait_until(lock, give_up, [&] { return exited; })) kill(pid, SIGKILL);
    });
    Result r = run({"-m", fixture("slow"), "-s", "5", "--seed", "5", "--json", "storm"}, opt);
    {
        std::lock_guard<std::mutex> lock(mu);
        exited = true;
        cv.notify_all();
    }
    interrupter.join();
    close(reader);
    ASSERT_EQ(sent, 2) << r.err;
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("ovtune: interrupted\n"), std::string::npos) << r.err;
}

// The screen a terminal shows for the bytes the tool writes: the few
// controls the bar uses, and the echo "^C" of a Ctrl-C.
std::vector<std::string> screen_of(const std::string &bytes) {
    std::vector<std::string> rows(1);
    size_t row = 0, col = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        const char c = bytes[i];
        if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            size_t j = i + 2;
            while (j < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[j])) || bytes[j] == ';')) j++;
            if (j >= bytes.size()) break;
            const int n = j > i + 2 ? std::atoi(bytes.substr(i + 2, j - i - 2).c_str()) : 1;
            switch (bytes[j]) {
            case 'K': rows[row].resize(std::min(rows[row].size(), col)); break;
            case 'J':
                rows[row].resize(std::min(rows[row].size(), col));
                rows.resize(row + 1);
                break;
            case 'A': row = row >= static_cast<size_t>(n) ? row - n : 0; break;
            default: ADD_FAILURE() << "unexpected control ESC[" << bytes.substr(i + 2, j - i - 1);
            }
            i = j;
        } else if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            if (++row >= rows.size()) rows.resize(row + 1);
        } else if (c == '\b') {
            if (col > 0) col--;
        } else {
            std::string &r = rows[row];
            if (r.size() <= col) r.resize(col + 1, ' ');
            r[col++] = c;
        }
    }
    while (!rows.empty() && rows.back().find_first_not_of(' ') == std::string::npos) rows.pop_back();
    return rows;
}

struct TwiceCase {
    const char *label;
    int count;
};

std::ostream &operator<<(std::ostream &os, const TwiceCase &c) { return os << c.label; }

class TtyCtrlC : public ::testing::TestWithParam<TwiceCase> {};

// Ctrl-C typed on a pseudo-terminal (through script(1)), as the terminal
// sends it: once while the first clip is decoding, which lets it finish, and
// again after the note that says so.
TEST_P(TtyCtrlC, TwiceLeavesWholeLines) {
    REQUIRE_DEMO();
    const TwiceCase &c = GetParam();
    TempDir tmp;
    const std::string cmd = "'" + tool() + "' -m '" + fixture("slow") + "' --seed 3 -n " +
                            std::to_string(c.count) + " --output-dir '" + tmp.path() + "' pad";
    int to_script[2], from_script[2];
    ASSERT_EQ(pipe(to_script), 0);
    ASSERT_EQ(pipe(from_script), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(to_script[0], 0);
        dup2(from_script[1], 1);
        dup2(from_script[1], 2);
        close(to_script[1]);
        close(from_script[0]);
        setenv("TERM", "xterm", 1);
        execlp("script", "script", "-qec", cmd.c_str(), "/dev/null", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(to_script[0]);
    close(from_script[1]);
    std::string bytes;
    int typed = 0;
    char buf[4096];
    ssize_t n;
    while ((n = read(from_script[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        // The second once the bar is back below the note, as a person would.
        const size_t note = bytes.find("cancelling");
        if (typed == 0 ? bytes.find("decoding and writing") != std::string::npos
                       : typed == 1 && note != std::string::npos &&
                             bytes.find("decoding and writing", note) != std::string::npos) {
            ASSERT_EQ(write(to_script[1], "\003", 1), 1);
            typed++;
        }
    }
    close(from_script[0]);
    close(to_script[1]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    ASSERT_EQ(typed, 2) << bytes;
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 130) << bytes;
    const std::vector<std::string> screen = screen_of(bytes);
    const std::vector<std::string> want = {
        "ovtune: cancelling (press Ctrl-C again to quit at once)", "ovtune: interrupted"};
    EXPECT_EQ(screen, want) << bytes;
    EXPECT_FALSE(fs::exists(tmp / "out_3.wav"));
}

INSTANTIATE_TEST_SUITE_P(Cli, TtyCtrlC,
                         ::testing::Values(TwiceCase{"one_clip", 1}, TwiceCase{"two_clips", 2}),
                         [](const ::testing::TestParamInfo<TwiceCase> &i) {
                             return std::string(i.param.label);
                         });

// A run killed outright leaves its scratch directory; the next run in that
// directory removes it, proven the tool's by its lock file that no live
// process holds, and nothing else named like one.
TEST(Killed, TheNextRunRemovesTheScratchDirectoryLeftBehind) {
    REQUIRE_DEMO();
    TempDir tmp;
    const std::string out = tmp / "out";
    RunOptions opt;
    bool sent = false;
    signal_when(opt, "seed 3: sampling", SIGKILL, sent);
    const Result killed = run({"-m", fixture("paced"), "--seed", "3", "-s", "5", "--output-dir", out, "paced"}, opt);
    ASSERT_TRUE(sent) << killed.err;
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(out)) left.push_back(e.path().filename());
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(left[0].rfind(".ovtune-", 0), 0u) << left[0];
    ASSERT_TRUE(fs::exists(out + "/" + left[0] + "/.ovtune-lock"));

    // Named like one, but not proven dead: no lock file; a lock held by a live
    // process; a link (to a directory whose lock is free); a file; a longer name.
    fs::create_directories(out + "/.ovtune-nolck1");
    write_file(out + "/.ovtune-nolck1/keep.wav", "x");
    fs::create_directories(out + "/.ovtune-livelk");
    write_file(out + "/.ovtune-livelk/.ovtune-lock", "");
    const int held = open((out + "/.ovtune-livelk/.ovtune-lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0) << std::strerror(errno);
    fs::create_directories(tmp / "elsewhere");
    write_file(tmp / "elsewhere/.ovtune-lock", "");
    write_file(tmp / "elsewhere/keep.wav", "x");
    fs::create_directory_symlink(tmp / "elsewhere", out + "/.ovtune-linkdd");
    write_file(out + "/.ovtune-file12", "x");
    fs::create_directories(out + "/.ovtune-longer1");
    write_file(out + "/.ovtune-longer1/.ovtune-lock", "");

    const Result next = run({"-q", "-m", demo_dir(), "--seed", "4", "-s", "5", "--output-dir", out, "rain"});
    close(held);
    ASSERT_EQ(next.status, 0) << next.err;
    std::set<std::string> now;
    for (const auto &e : fs::directory_iterator(out)) now.insert(e.path().filename());
    EXPECT_EQ(now, (std::set<std::string>{".ovtune-nolck1", ".ovtune-livelk", ".ovtune-linkdd",
                                          ".ovtune-file12", ".ovtune-longer1", "out_4.wav"}));
    EXPECT_TRUE(fs::exists(out + "/.ovtune-nolck1/keep.wav"));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere/keep.wav"));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere/.ovtune-lock"));
}

}  // namespace
