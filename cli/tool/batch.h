// Many clips from one run: the prompts of -i, read whole or as a stream of
// lines, --shard, and the batch's summary.
#pragma once

#include "commands.h"
#include "jobs.h"
#include "manifest.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ovcli {

// One job of an -i input; a field the line leaves out takes the command
// line's value.
struct BatchEntry {
    size_t line = 0;  // 1-based, counting every line of the input
    std::string prompt;
    bool seconds_given = false;
    int seconds = 0;
    bool seed_given = false;
    int seed = 0;
    std::string file;  // empty: the command line's naming
};

// The most bytes a line of an input may hold, its newline not counted: far
// beyond any prompt the models take, and a bound on what one line can cost.
constexpr size_t kMaxLineBytes = 64 * 1024;

// The input is JSON lines when its first job line starts with '{', else one
// prompt per line. Blank lines and lines whose first non-blank character is
// '#' are no jobs in either form. `name` is how errors call the input.
class BatchParser {
  public:
    explicit BatchParser(std::string name) : name_(std::move(name)) {}
    // One line (number counts from 1), newline removed. False with *err for a
    // line that is no valid job; *job says whether it is one at all.
    bool line(const std::string &raw, size_t number, BatchEntry *e, bool *job, std::string *err);

  private:
    std::string name_;
    int json_ = -1;  // decided by the first job line
};

// A whole input; on an error *out is left empty.
bool parse_batch(const std::string &text, const std::string &name, std::vector<BatchEntry> *out,
                 std::string *err);

// An input read a line at a time, holding no more than kMaxLineBytes of it.
class LineReader {
  public:
    // fd stays the caller's. cancelled is asked while no input arrives.
    explicit LineReader(int fd) : fd_(fd) {}
    void set_cancelled(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }
    enum class Got { Line, End, TooLong, Error, Cancelled };
    // The next line without its newline; the last one may lack it. After
    // TooLong, Error or Cancelled nothing more is read.
    Got next(std::string *line, std::string *err);
    size_t number() const { return number_; }  // of the line last returned

  private:
    int fd_;
    std::function<bool()> cancelled_;
    char buf_[65536];
    size_t pos_ = 0, len_ = 0;
    bool done_ = false;
    size_t number_ = 0;
};

// Why a job's own "file" may not be used without --allow-any-path, or ""
// when it stays inside the output directory: it is absolute or has a ".."
// component. The placeholders only ever expand to letters, digits, '-' and
// braces, so the template alone decides.
std::string escaping_name(const std::string &file);

// How errors call -i's input: its path, or "standard input" for "-".
std::string input_name(const std::string &input);

// The message for a line longer than kMaxLineBytes.
std::string too_long_line(const std::string &name, size_t line);

// --shard K/N: job i (0-based, in the order of the whole job list) belongs
// to shard i mod N; K counts from 0 like Slurm's array index and a
// Kubernetes Indexed Job's completion index.
struct Shard {
    int k = 0;
    int n = 1;
};
bool parse_shard(const std::string &text, Shard *out);
inline bool in_shard(size_t index, Shard s) {
    return index % static_cast<size_t>(s.n) == static_cast<size_t>(s.k);
}

// The jobs of an input that is not a regular file (a pipe, a terminal, a
// device), planned line by line as they arrive, so that the first job starts
// before the input ends and an endless one costs no more than a line.
class JobStream {
  public:
    // Takes fd, and closes it unless it is standard input; first_seed as Plan's.
    JobStream(const GenerateOptions &opt, int fd, int first_seed);
    ~JobStream();
    JobStream(const JobStream &) = delete;
    JobStream &operator=(const JobStream &) = delete;
    // Asked while no input arrives; true ends the stream.
    void set_cancelled(std::function<bool()> cancelled) {
        reader_.set_cancelled(std::move(cancelled));
    }
    // Waits for the first job line, of any shard, so that an input with none
    // or a first line too long is refused before anything loads. Throws
    // UsageError for those; the line is then the first one next() reads.
    void wait_first_job();
    enum class Next { Job, Failed, End };
    // The next job of this shard, or a line of it that cannot be one (*why
    // then names the input and the line, and job->line is set), or the end:
    // of the input, or after a read error or an over-long line (*why set),
    // or when cancelled.
    Next next(Job *job, std::string *why);
    size_t jobs_read() const { return index_; }  // job lines, of every shard
    bool ended() const { return ended_; }         // the input's end was reached

  private:
    const GenerateOptions &opt_;
    int fd_;
    std::string name_;
    LineReader reader_;
    BatchParser parser_;
    int first_seed_;
    size_t index_ = 0;
    bool ended_ = false;
    bool pending_ = false;  // raw_ holds line pending_number_, read by wait_first_job
    std::string raw_;
    size_t pending_number_ = 0;
};

// The jobs of a run: those of -i (each line's own values over the command
// line's, seeds without one counting up from --seed by the job's index), or
// plan_jobs's; then those of the shard. Throws UsageError. An input that is
// not a regular file leaves jobs empty and comes through `stream`.
struct Plan {
    std::vector<Job> jobs;
    size_t total = 0;         // before --shard; 0 for a stream
    bool random_seed = false; // some seeds count up from first_seed, drawn at random
    int first_seed = 0;
    std::unique_ptr<JobStream> stream;
};
Plan plan_batch(const GenerateOptions &opt);

// Why an existing clip and manifest do not prove a job done, or "" when they
// do: the manifest says what `expected` says (job, format, loudness, models;
// not the versions or time taken) and the clip's SHA-256 is the manifest's.
std::string resume_mismatch(const Manifest &expected, const std::string &clip,
                            const std::string &manifest_path);

// The end of a batch: what became of each job.
struct BatchCounts {
    int done = 0, skipped = 0, failed = 0, not_run = 0;
    // "line 4 (seed 7): reason", the first kListedFailures of them: an
    // endless input of bad lines must not fill the memory.
    std::vector<std::string> failures;
    static constexpr size_t kListedFailures = 100;
    bool unread = false;  // a stream was left before its end
    void add_failure(std::string what) {
        failed++;
        if (failures.size() < kListedFailures) failures.push_back(std::move(what));
    }
};
std::string summary_text(const BatchCounts &c);

}  // namespace ovcli
