// The runtime binding against the real ONNX Runtime, on tiny graphs that
// make_tiny_models.py writes: tensors over the library's own buffers, the
// output check fed by the runtime's own type and shape, and the runtime's
// texts in the library's failure messages.
#include "cpu_mask.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <link.h>
#include <ovtune.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace ovt;

namespace {

int collect_runtime(struct dl_phdr_info *info, size_t, void *out) {
    if (std::strstr(info->dlpi_name, "libonnxruntime"))
        static_cast<std::vector<std::string> *>(out)->push_back(info->dlpi_name);
    return 0;
}

TEST(RealRuntime, IsTheRuntimeInTheProcess) {
    std::vector<std::string> loaded;
    dl_iterate_phdr(collect_runtime, &loaded);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(fs::canonical(fs::path(loaded[0]).parent_path()), fs::canonical(ORT_LIB_DIR));
}

struct RealRuntimeTest : ::testing::Test {
    ModelDir models;
    ScratchCwd cwd;

    void TearDown() override { ovtune_unload(); }
    // The graphs of one case of make_tiny_models.py over the placeholders.
    void use_graphs(const char *tiny_case) {
        for (const char *f : kModelFiles)
            fs::copy_file(fs::path(TINY_MODELS) / tiny_case / f, models.file(f), fs::copy_options::overwrite_existing);
    }
};

TEST_F(RealRuntimeTest, RunsTheModelsOverTheLibrarysBuffers) {
    use_graphs("good");
    ASSERT_EQ(ovtune_load(models.str().c_str()), 0) << ovtune_last_error();
    ASSERT_NE(ovtune_generate("aaa", 5, 9), nullptr) << ovtune_last_error();
    const Wav w = read_wav("out_9.wav");
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.samples.size(), 2u * 5 * 44100);
    // The decoder tiles the 41280 latent values into both channels.
    size_t nonzero = 0, mismatched = 0;
    for (size_t j = 0; j < w.samples.size() / 2; j++) {
        const float left = w.samples[2 * j], right = w.samples[2 * j + 1];
        nonzero += left != 0.0f;
        mismatched += !std::isfinite(left) || left != right || (j >= 41280 && left != w.samples[2 * (j - 41280)]);
    }
    EXPECT_EQ(mismatched, 0u);
    EXPECT_GT(nonzero, 41000u);
}

TEST_F(RealRuntimeTest, AnOutputOfAnotherShapeIsRefused) {
    use_graphs("narrow");
    ASSERT_EQ(ovtune_load(models.str().c_str()), 0) << ovtune_last_error();
    EXPECT_EQ(ovtune_generate("a", 5, 9), nullptr);
    EXPECT_STREQ(ovtune_last_error(),
                 "output noise_pred: the model produced float [2,645,32], expected float [2,645,64]");
    EXPECT_FALSE(fs::exists("out_9.wav"));
}

// The same element count in another arrangement: the runtime's own shape,
// not only its count, is held against the declaration.
TEST_F(RealRuntimeTest, AnOutputInAnotherArrangementIsRefused) {
    use_graphs("transposed");
    ASSERT_EQ(ovtune_load(models.str().c_str()), 0) << ovtune_last_error();
    EXPECT_EQ(ovtune_generate("a", 5, 9), nullptr);
    EXPECT_STREQ(ovtune_last_error(),
                 "output last_hidden_state: the model produced float [1,1024,3], expected float [1,3,1024]");
    EXPECT_FALSE(fs::exists("out_9.wav"));
}

TEST_F(RealRuntimeTest, FailuresCarryTheRuntimesOwnText) {
    // The placeholders are no models at all.
    EXPECT_EQ(ovtune_load(models.str().c_str()), -1);
    std::string err = ovtune_last_error();
    EXPECT_EQ(err.rfind("CreateSession: ", 0), 0u) << err;
    EXPECT_GT(err.size(), std::strlen("CreateSession: ")) << err;

    use_graphs("renamed");
    ASSERT_EQ(ovtune_load(models.str().c_str()), 0) << ovtune_last_error();
    EXPECT_EQ(ovtune_generate("a", 5, 9), nullptr);
    err = ovtune_last_error();
    EXPECT_EQ(err.rfind("OrtRun: ", 0), 0u) << err;
    EXPECT_NE(err.find("input_ids"), std::string::npos) << err;
    EXPECT_EQ(ovtune_progress(), -1);
    EXPECT_FALSE(fs::exists("out_9.wav"));
}

int thread_count() {
    int n = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/task")) n += entry.is_directory();
    return n;
}

// The runtime's default would start a pool thread per core of the machine in
// each of the three sessions; held to the CPUs of the loading thread, each
// pool has one thread fewer than those CPUs (the caller of a run is the
// other).
TEST_F(RealRuntimeTest, PoolsFitTheCpusOfTheLoadingThread) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "this process may use only one CPU";
    use_graphs("good");
    // The runtime starts one thread of its own for the life of the process
    // at the first load: a first load and unload leave it behind.
    {
        OnlyCpus one(1);
        ASSERT_EQ(ovtune_load(models.str().c_str()), 0) << ovtune_last_error();
        ovtune_unload();
    }
    const struct {
        int cpus, most_new_threads;
    } cases[] = {{1, 0}, {2, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cpus << " CPUs");
        OnlyCpus only(c.cpus);
        ASSERT_TRUE(only.ok) << "this process may not use " << c.cpus << " CPUs";
        const int before = thread_count();
        ASSERT_EQ(ovtune_load(models.str().c_str()), 0) << ovtune_last_error();
        EXPECT_LE(thread_count() - before, c.most_new_threads);
        ASSERT_NE(ovtune_generate("aaa", 5, 9), nullptr) << ovtune_last_error();
        ovtune_unload();
        EXPECT_EQ(thread_count(), before);
    }
}

}  // namespace
