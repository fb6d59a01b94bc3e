// Encoding is read-only: many threads may share one tokenizer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "unigram_helpers.h"

namespace {

using namespace unigram_test;

TEST(UnigramThreads, ConcurrentEncodesAgree) {
    Tok t = build({{M, -1}, {"a", -2}, {M + "a", -2.5}, {"b", -2}, {"ab", -3}, {"", 0}}, 5);
    const std::vector<std::string> texts = {"a b ab", "ba ba\xF0\x9F\x8E\xB5", "", "zz a",
                                            std::string(3000, 'a')};
    std::vector<std::vector<int32_t>> want;
    // Expected ids come from one thread, before any worker starts.
    for (const std::string &s : texts) want.push_back(encode(t.get(), s, 8300));

    // One slot per worker, sized up front, so the counts need no lock; they are read only after
    // the joins.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; w++)
        threads.emplace_back([&, w] {
            for (int round = 0; round < 50; round++)
                for (size_t i = 0; i < texts.size(); i++)
                    if (encode(t.get(), texts[i], 8300) != want[i]) mismatches[w]++;
        });
    for (std::thread &th : threads) th.join();
    for (int w = 0; w < 8; w++) EXPECT_EQ(mismatches[w], 0) << "thread " << w;
    EXPECT_EQ(want[2], (std::vector<int32_t>{1}));
    // The mark with "a" as one piece (-2.5) beats the two apart (-3). In the last word, mark then
    // "ab" (-4) beats the joined piece then "b" (-4.5). The final 1 is the end id.
    EXPECT_EQ(want[0], (std::vector<int32_t>{2, 0, 3, 0, 4, 1}));
}

} // namespace
