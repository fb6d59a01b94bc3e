// The tool's reading of -i inputs and --shard, on their own.
#include "batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ovcli;

namespace {

// Covers what is dropped and what is kept: blank lines, lines of spaces and comments, indented or
// not, make no job; outer spaces and the carriage return of a CRLF ending are cut from a prompt.
TEST(Batch, PlainPromptsOnePerLine) {
    std::vector<BatchEntry> jobs;
    std::string err;
    ASSERT_TRUE(parse_batch("# rain set\n\nrain on a tin roof\r\n   \n  distant thunder  \n"
                            "  # not a job\nwind {in} trees\n",
                            "jobs.txt", &jobs, &err))
        << err;
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].prompt, "rain on a tin roof");
    EXPECT_EQ(jobs[0].line, 3u);
    EXPECT_EQ(jobs[1].prompt, "distant thunder");
    EXPECT_EQ(jobs[1].line, 5u);
    EXPECT_EQ(jobs[2].prompt, "wind {in} trees") << "a brace inside a plain line is text";
    EXPECT_EQ(jobs[2].line, 7u);
    // A plain line can carry only a prompt. The flags stay false so that the caller can tell a
    // value left out from one given, and use its defaults.
    for (const BatchEntry &j : jobs) {
        EXPECT_FALSE(j.seconds_given);
        EXPECT_FALSE(j.seed_given);
        EXPECT_TRUE(j.file.empty());
    }
}

// The two seeds are the ends of the int range, so both limits are shown to be accepted. Key order
// does not matter: the second line puts the seed first.
TEST(Batch, JsonLinesWithEveryKey) {
    std::vector<BatchEntry> jobs;
    std::string err;
    ASSERT_TRUE(parse_batch("# made by a script\n"
                            "{\"prompt\": \"rain\", \"seconds\": 30, \"seed\": -2147483648, "
                            "\"file\": \"rain.wav\"}\n"
                            "\n"
                            "{\"seed\": 2147483647, \"prompt\": \"# not a comment\"}\n",
                            "-", &jobs, &err))
        << err;
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].line, 2u);
    EXPECT_EQ(jobs[0].prompt, "rain");
    EXPECT_TRUE(jobs[0].seconds_given);
    EXPECT_EQ(jobs[0].seconds, 30);
    EXPECT_TRUE(jobs[0].seed_given);
    // Written as a subtraction because 2147483648 does not fit an int, so the plain negative
    // literal would have a wider type.
    EXPECT_EQ(jobs[0].seed, -2147483647 - 1);
    EXPECT_EQ(jobs[0].file, "rain.wav");
    EXPECT_EQ(jobs[1].line, 4u);
    // A # starts a comment only at the head of a line; inside a JSON string it is part of the
    // prompt.
    EXPECT_EQ(jobs[1].prompt, "# not a comment");
    // Each flag stands for itself: this line gives a seed but no seconds.
    EXPECT_FALSE(jobs[1].seconds_given);
    EXPECT_EQ(jobs[1].seed, 2147483647);

    // After a byte-order mark, as some editors write, it is still JSON.
    ASSERT_TRUE(parse_batch("\xEF\xBB\xBF{\"prompt\": \"a\"}\n", "-", &jobs, &err)) << err;
    // The vector still held the two jobs of the call above, so a size of 1 shows that parse_batch
    // replaces its content and does not append.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].prompt, "a");
}

struct BadCase {
    const char *name;
    std::string input;
    const char *message;  // the whole error
};

class BatchBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(BatchBad, NamesTheLineAndKey) {
    std::vector<BatchEntry> jobs;
    std::string err;
    EXPECT_FALSE(parse_batch(GetParam().input, "jobs.jsonl", &jobs, &err));
    EXPECT_EQ(err, GetParam().message);
    EXPECT_TRUE(jobs.empty()) << "no jobs from the lines before the error";
}

// nul_in_prompt gives its length, 11, because a string built from the bare literal would end at
// the NUL. seed_range is one past the largest int; seed_huge is the largest unsigned 64-bit value,
// which would pass as -1 if read as signed. In plain_line_in_json the first line makes the input
// JSON, so a bare word after it is an error and not a prompt. In trailing, the object fills
// columns 1 to 14 and a space column 15, so the stray x is at 16.
INSTANTIATE_TEST_SUITE_P(
    Batch, BatchBad,
    ::testing::Values(
        BadCase{"nul_in_prompt", std::string("rain\nha\0il\n", 11),
                "jobs.jsonl, line 2: holds a NUL character"},
        BadCase{"empty", "", "jobs.jsonl holds no prompt (only blank lines and # comments)"},
        BadCase{"only_comments", "# a\n\n  #b\n",
                "jobs.jsonl holds no prompt (only blank lines and # comments)"},
        BadCase{"unknown_key", "{\"prompt\":\"a\"}\n\n{\"prompt\":\"b\",\"sedd\":4}\n",
                "jobs.jsonl, line 3: unknown key \"sedd\" (known: prompt, seconds, seed, file)"},
        BadCase{"seconds_as_text", "{\"prompt\":\"a\",\"seconds\":\"7\"}",
                "jobs.jsonl, line 1: key \"seconds\" must be a whole number from 5 to 30, got a "
                "string"},
        BadCase{"seconds_fraction", "{\"prompt\":\"a\",\"seconds\":7.5}",
                "jobs.jsonl, line 1: key \"seconds\" must be a whole number from 5 to 30, got a "
                "number with a fraction"},
        BadCase{"seconds_range", "{\"prompt\":\"a\",\"seconds\":31}",
                "jobs.jsonl, line 1: key \"seconds\" must be a whole number from 5 to 30, got 31"},
        BadCase{"seed_range", "{\"prompt\":\"a\",\"seed\":2147483648}",
                "jobs.jsonl, line 1: key \"seed\" must be a whole number from -2147483648 to "
                "2147483647, got 2147483648"},
        BadCase{"seed_huge", "{\"prompt\":\"a\",\"seed\":18446744073709551615}",
                "jobs.jsonl, line 1: key \"seed\" must be a whole number from -2147483648 to "
                "2147483647, got 18446744073709551615"},
        BadCase{"prompt_number", "{\"prompt\":5}",
                "jobs.jsonl, line 1: key \"prompt\" must be a string, got a whole number"},
        BadCase{"prompt_blank", "{\"prompt\":\"  \"}",
                "jobs.jsonl, line 1: key \"prompt\" must not be empty"},
        BadCase{"file_null", "{\"prompt\":\"a\",\"file\":null}",
                "jobs.jsonl, line 1: key \"file\" must be a string, got null"},
        BadCase{"no_prompt", "{\"seed\":1}", "jobs.jsonl, line 1: key \"prompt\" is missing"},
        BadCase{"twice", "{\"prompt\":\"a\",\"prompt\":\"b\"}",
                "jobs.jsonl, line 1: key \"prompt\" is given twice"},
        BadCase{"plain_line_in_json", "{\"prompt\":\"a\"}\nrain\n",
                "jobs.jsonl, line 2: not valid JSON: unexpected character, expected a JSON value at "
                "column 1"},
        BadCase{"array", "{\"prompt\":\"a\"}\n[1]\n",
                "jobs.jsonl, line 2: must be a JSON object, got an array"},
        BadCase{"trailing", "{\"prompt\":\"a\"} x",
                "jobs.jsonl, line 1: not valid JSON: unexpected content after document at "
                "column 16"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Batch, NamesThatLeaveTheOutputDirectory) {
    const struct {
        const char *file, *why;
    } cases[] = {{"a.wav", ""},
                 {"sub/{n}-{prompt}.flac", ""},
                 {"..a/b..", ""},
                 {"./x/.../y.wav", ""},
                 {"/etc/x.wav", "is an absolute path"},
                 {"//x.wav", "is an absolute path"},
                 {"..", "climbs out of the output directory with '..'"},
                 {"../x.wav", "climbs out of the output directory with '..'"},
                 {"a/../b.wav", "climbs out of the output directory with '..'"},
                 {"a//..//b.wav", "climbs out of the output directory with '..'"},
                 {"a/..", "climbs out of the output directory with '..'"}};
    for (const auto &c : cases) EXPECT_EQ(escaping_name(c.file), c.why) << c.file;
}

// K counts from 0 and must be below N, so 3/4 is valid, 4/4 is not, and no K fits N = 0. A leading
// zero is read as decimal (01 is 1), while a sign, a hex prefix, a missing half or trailing text
// is refused.
TEST(Batch, ShardTakesEveryNthJobFromK) {
    struct {
        const char *text;
        bool ok;
        int k, n;
    } cases[] = {{"0/1", true, 0, 1},  {"0/4", true, 0, 4},   {"3/4", true, 3, 4},
                 {"4/4", false, 0, 0}, {"1/0", false, 0, 0},  {"-1/4", false, 0, 0},
                 {"1/4/", false, 0, 0}, {"01/4", true, 1, 4}, {"0x1/4", false, 0, 0},
                 {"1", false, 0, 0},   {"/4", false, 0, 0},   {"1/", false, 0, 0}};
    for (const auto &c : cases) {
        // Starts from values that no valid shard has, so the checks below prove that both fields
        // were written. After a refusal the fields are not looked at.
        Shard s{-1, -1};
        EXPECT_EQ(parse_shard(c.text, &s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s.k, c.k) << c.text;
            EXPECT_EQ(s.n, c.n) << c.text;
        }
    }
    // Every job in exactly one shard, and shard 1/3 is jobs 1, 4, 7.
    std::vector<int> owner(10, -1);
    for (int k = 0; k < 3; k++)
        for (size_t i = 0; i < owner.size(); i++)
            if (in_shard(i, Shard{k, 3})) {
                // -1 means not yet taken; any other value here would be a job claimed by two
                // shards.
                EXPECT_EQ(owner[i], -1) << i;
                owner[i] = k;
            }
    // No -1 is left, so no job is missed. Ten jobs do not divide evenly by three: shard 0 gets
    // four of them (0, 3, 6, 9), the others three.
    EXPECT_EQ(owner, (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1, 2, 0}));
}

// The total is not stored but added up from the counts: 7 + 2 + 1 = 10, and later 1 + 3 = 4 with
// the jobs not run. The text has no line break at its end.
TEST(Batch, SummaryNamesTheFailures) {
    BatchCounts c;
    c.done = 7;
    c.skipped = 2;
    c.failed = 1;
    // Each failure comes on an indented line of its own below the counts.
    c.failures = {"line 4 (seed 12): tokenize failed"};
    EXPECT_EQ(summary_text(c),
              "10 jobs: 7 done, 2 skipped, 1 failed\n  failed: line 4 (seed 12): tokenize failed");
    BatchCounts one;
    one.done = 1;
    // A total of one takes the singular "job", and a zero count of jobs not run is left out,
    // unlike the other zeros.
    EXPECT_EQ(summary_text(one), "1 job: 1 done, 0 skipped, 0 failed");
    one.not_run = 3;
    EXPECT_EQ(summary_text(one), "4 jobs: 1 done, 0 skipped, 0 failed, 3 not run");
}

}  // namespace
