// How a generation puts its clip on disk, on the stand-in runtime: the clip
// grows in a new file beside out_<seed>.wav and replaces it only once
// complete, so a failed write keeps the previous clip and leaves nothing
// else behind, and a link planted under the name is replaced, not followed.
#include "fake_test.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

using namespace ovt;

namespace {

constexpr size_t kClipBytes = 44 + 5 * 44100 * 8;  // 5 seconds
constexpr uid_t kNobody = 65534;

using Names = std::vector<std::string>;

// What the working directory holds, sorted: shows a temporary file left behind.
Names entries() {
    Names names;
    for (const auto &e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether f returns true in a forked child; whatever it changes ends with the child.
template <typename F> bool works_in_child(F f) {
    const pid_t pid = fork();
    if (pid == 0) _exit(f() ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A mount namespace of this process's own, whose mounts reach no other process.
bool private_mounts() {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool can_mount_tmpfs() {
    return works_in_child([] { return private_mounts() && mount("tmpfs", ".", "tmpfs", 0, "size=64k") == 0; });
}

struct WavFileTest : FakeOrtTest {
    // A complete clip of seed 5 with every sample 0.25; later generations
    // make 0.5, so that a rewritten file differs from it.
    Bytes previous_clip() {
        load();
        fake_ort_set_output_value(0.25f);
        EXPECT_NE(ovtune_generate("a", 5, 5), nullptr) << ovtune_last_error();
        fake_ort_set_output_value(0.5f);
        Bytes b = read_bytes("out_5.wav");
        EXPECT_EQ(b.size(), kClipBytes);
        return b;
    }
};
struct WavFileDeathTest : WavFileTest {};

// What a generation of seed 5 returned and left in the working directory.
struct Outcome {
    bool refused;
    std::string error;
    int progress;
    Bytes clip;
    Names names;
};

Outcome generate_seed_5() {
    const bool refused = ovtune_generate("a", 5, 5) == nullptr;
    return {refused, ovtune_last_error(), ovtune_progress(), read_bytes("out_5.wav"), entries()};
}

// The generation failed with `error`, and the directory holds the previous
// clip byte for byte and nothing else.
void expect_kept(const Outcome &o, const Bytes &previous, const std::string &error) {
    EXPECT_TRUE(o.refused);
    EXPECT_EQ(o.error, error);
    EXPECT_EQ(o.progress, -1);
    EXPECT_TRUE(o.clip == previous);
    EXPECT_EQ(o.names, Names{"out_5.wav"});
}

TEST_F(WavFileTest, ALinkUnderTheClipsNameIsReplacedNotFollowed) {
    TempDir elsewhere;
    const Bytes notes = {'m', 'i', 'n', 'e'};
    write_bytes(elsewhere.file("notes"), notes);
    const struct {
        const char *name;
        fs::path target;
    } cases[] = {{"to_a_file", elsewhere.file("notes")}, {"dangling", elsewhere.file("new.wav")}};
    const mode_t mask = umask(0);
    umask(mask);
    load();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("out_3.wav");
        fs::create_symlink(c.target, "out_3.wav");
        ASSERT_NE(ovtune_generate("a", 5, 3), nullptr) << ovtune_last_error();
        struct stat st;
        ASSERT_EQ(lstat("out_3.wav", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);  // as a plain create makes it
        EXPECT_EQ(fs::file_size("out_3.wav"), kClipBytes);
        EXPECT_TRUE(read_bytes(elsewhere.file("notes")) == notes);
        EXPECT_FALSE(fs::exists(elsewhere.file("new.wav")));
        EXPECT_EQ(entries(), Names{"out_3.wav"});
    }
}

TEST_F(WavFileTest, ADirectoryUnderTheClipsNameStaysAsItIs) {
    load();
    fs::create_directory("out_5.wav");
    write_text("out_5.wav/inside", "x");
    EXPECT_EQ(ovtune_generate("a", 5, 5), nullptr);
    EXPECT_STREQ(ovtune_last_error(), "rename(out_5.wav): Is a directory");
    EXPECT_EQ(ovtune_progress(), -1);
    EXPECT_EQ(entries(), Names{"out_5.wav"});
    EXPECT_TRUE(read_bytes("out_5.wav/inside") == Bytes{'x'});
}

TEST_F(WavFileDeathTest, AWritePastTheFileSizeLimitKeepsThePreviousClip) {
    run_in_fresh_process([this] {
        const Bytes previous = previous_clip();
        // Past the limit, write() then fails with EFBIG instead of the signal ending the process.
        signal(SIGXFSZ, SIG_IGN);
        rlimit unlimited;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
        const struct {
            const char *name;
            rlim_t limit;
        } cases[] = {{"no_byte", 0}, {"half", kClipBytes / 2}, {"one_byte_short", kClipBytes - 1}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            rlimit lim = unlimited;
            lim.rlim_cur = c.limit;
            // The child's stderr is a file too: check once the limit is lifted.
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
            const Outcome o = generate_seed_5();
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
            expect_kept(o, previous, "wav write error: out_5.wav: File too large");
        }
        ASSERT_NE(ovtune_generate("a", 5, 5), nullptr) << ovtune_last_error();
        EXPECT_FALSE(read_bytes("out_5.wav") == previous);
        EXPECT_EQ(entries(), Names{"out_5.wav"});
    });
}

TEST_F(WavFileDeathTest, AFullDeviceKeepsThePreviousClip) {
    if (!can_mount_tmpfs()) GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
    run_in_fresh_process([this] {
        ASSERT_TRUE(private_mounts());
        fs::create_directory("small");
        // Room for the previous clip and about half of the next one.
        ASSERT_EQ(mount("tmpfs", "small", "tmpfs", 0, "size=2700k"), 0) << strerror(errno);
        fs::current_path("small");
        const Bytes previous = previous_clip();
        expect_kept(generate_seed_5(), previous, "wav write error: out_5.wav: No space left on device");
        fs::current_path("..");
        EXPECT_EQ(umount("small"), 0) << strerror(errno);
    });
}

TEST_F(WavFileDeathTest, ADirectoryTheUserCannotWriteKeepsTheirWritableClip) {
    // Permission bits do not stop root: as root, act as an unprivileged user.
    const bool root = geteuid() == 0;
    if (root && !works_in_child([] { return seteuid(kNobody) == 0; }))
        GTEST_SKIP() << "running as root, and cannot take the unprivileged user id " << kNobody;
    run_in_fresh_process([this, root] {
        const Bytes previous = previous_clip();
        // The clip is the user's to rewrite; its directory takes no new file.
        if (root) {
            ASSERT_EQ(chown("out_5.wav", kNobody, static_cast<gid_t>(-1)), 0);
            ASSERT_EQ(chown(".", kNobody, static_cast<gid_t>(-1)), 0);
            ASSERT_EQ(seteuid(kNobody), 0);
        }
        ASSERT_EQ(chmod(".", 0555), 0);
        expect_kept(generate_seed_5(), previous, "fopen(out_5.wav): Permission denied");
        EXPECT_EQ(chmod(".", 0700), 0);
        if (root) {
            EXPECT_EQ(seteuid(0), 0);
        }
    });
}

}  // namespace
