// Finding the runtime's function table: the versions asked for and their
// order, a retry on every call while all are refused, and a table that is
// kept for the life of the process once found. The table is cached
// process-wide, so every scenario runs in a fresh process.
#include "fake_test.h"

#include <vector>

using namespace ovt;

namespace {

const std::vector<uint32_t> kOrder = {27, 17, 16, 15, 14, 13, 12, 11, 10, 8, 7, 5};

std::vector<uint32_t> asked() {
    std::vector<uint32_t> v(fake_ort_versions_asked(nullptr, 0));
    fake_ort_versions_asked(v.data(), v.size());
    return v;
}

std::vector<uint32_t> repeat(const std::vector<uint32_t> &v, int times) {
    std::vector<uint32_t> out;
    for (int i = 0; i < times; i++) out.insert(out.end(), v.begin(), v.end());
    return out;
}

struct NegotiationDeathTest : FakeOrtTest {};

TEST_F(NegotiationDeathTest, AllVersionsRefusedIsRetriedOnEveryCall) {
    run_in_fresh_process([this] {
        fake_ort_refuse_all_versions(1);
        EXPECT_EQ(ovtune_load(models.str().c_str()), -1);
        EXPECT_STREQ(ovtune_last_error(), "ORT API not found");
        EXPECT_EQ(asked(), kOrder);
        EXPECT_EQ(fake_ort_get_api_base_calls(), 12);  // anew for every version
        EXPECT_EQ(fake_ort_calls(FAKE_ORT_CREATE_ENV), 0);

        EXPECT_EQ(ovtune_load(models.str().c_str()), -1);
        EXPECT_STREQ(ovtune_last_error(), "ORT API not found");
        ovtune_unload();  // asks too, finds nothing and returns
        EXPECT_EQ(asked(), repeat(kOrder, 3));
        EXPECT_EQ(fake_ort_get_api_base_calls(), 36);

        // The refusal is not remembered: once the runtime offers a table, it is used.
        fake_ort_refuse_all_versions(0);
        EXPECT_EQ(ovtune_load(models.str().c_str()), 0) << ovtune_last_error();
        EXPECT_EQ(fake_ort_get_api_base_calls(), 37);
        EXPECT_NE(ovtune_generate("a", 5, 1), nullptr) << ovtune_last_error();
        ovtune_unload();
        expect_nothing_live();
    });
}

// The first version the runtime accepts, for each place in the order.
struct NegotiationFirstAcceptedDeathTest : FakeOrtTest, ::testing::WithParamInterface<size_t> {};

TEST_P(NegotiationFirstAcceptedDeathTest, ThenTheTableIsKeptForTheProcess) {
    run_in_fresh_process([this] {
        const size_t first = GetParam();
        for (uint32_t v = 0; v <= 40; v++) fake_ort_refuse_version(v, 1);
        fake_ort_refuse_version(kOrder[first], 0);
        for (size_t i = first + 1; i < kOrder.size(); i++) fake_ort_refuse_version(kOrder[i], 0);

        ASSERT_EQ(ovtune_load(models.str().c_str()), 0) << ovtune_last_error();
        const std::vector<uint32_t> prefix(kOrder.begin(), kOrder.begin() + static_cast<long>(first) + 1);
        EXPECT_EQ(asked(), prefix);
        EXPECT_EQ(fake_ort_get_api_base_calls(), static_cast<int>(first) + 1);

        // Even a runtime that now refuses everything is not asked again.
        fake_ort_refuse_all_versions(1);
        ovtune_unload();
        ASSERT_EQ(ovtune_load(models.str().c_str()), 0) << ovtune_last_error();
        EXPECT_NE(ovtune_generate("a", 5, 1), nullptr) << ovtune_last_error();
        // The run options that shrink the transformer's arena came with version 8.
        const bool shrinks = kOrder[first] >= 8;
        EXPECT_EQ(fake_ort_calls(FAKE_ORT_CREATE_RUN_OPTIONS), shrinks ? 2 : 0);
        EXPECT_STREQ(fake_ort_run_options(26), shrinks ? "memory.enable_memory_arena_shrinkage=cpu:0" : "");
        ovtune_unload();
        ovtune_unload();
        EXPECT_EQ(asked(), prefix);
        EXPECT_EQ(fake_ort_get_api_base_calls(), static_cast<int>(first) + 1);
        expect_nothing_live();
    });
}

INSTANTIATE_TEST_SUITE_P(EveryPlace, NegotiationFirstAcceptedDeathTest, ::testing::Range<size_t>(0, 12),
                         [](const ::testing::TestParamInfo<size_t> &p) {
                             return "version_" + std::to_string(kOrder[p.param]);
                         });

// Versions 1 to 4 lack AddSessionConfigEntry, which every session set-up
// calls: a runtime that offers only those is no runtime for the library.
TEST_F(NegotiationDeathTest, ARuntimeOlderThanVersion5IsRefused) {
    run_in_fresh_process([this] {
        for (uint32_t v = 5; v <= 40; v++) fake_ort_refuse_version(v, 1);
        EXPECT_EQ(ovtune_load(models.str().c_str()), -1);
        EXPECT_STREQ(ovtune_last_error(), "ORT API not found");
        EXPECT_EQ(asked(), kOrder);
        EXPECT_EQ(fake_ort_calls(FAKE_ORT_CREATE_ENV), 0);
    });
}

TEST_F(NegotiationDeathTest, AnUnloadBeforeAnyLoadFindsAndKeepsTheTable) {
    run_in_fresh_process([this] {
        ovtune_unload();
        EXPECT_EQ(asked(), std::vector<uint32_t>{27});
        EXPECT_EQ(fake_ort_calls(FAKE_ORT_RELEASE_SESSION) + fake_ort_calls(FAKE_ORT_RELEASE_ENV) +
                      fake_ort_calls(FAKE_ORT_RELEASE_MEMORY_INFO),
                  0);
        EXPECT_EQ(ovtune_load(models.str().c_str()), 0) << ovtune_last_error();
        EXPECT_EQ(fake_ort_get_api_base_calls(), 1);
    });
}

}  // namespace
