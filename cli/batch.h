// Many clips from one run: the prompts of -i, --shard, and the batch's summary.
#pragma once

#include "commands.h"
#include "jobs.h"
#include "manifest.h"

#include <cstddef>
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

// The input is JSON lines when its first job line starts with '{', else one
// prompt per line. Blank lines and lines whose first non-blank character is
// '#' are no jobs in either form. `name` is how errors call the input; on
// an error *out is left empty.
bool parse_batch(const std::string &text, const std::string &name, std::vector<BatchEntry> *out,
                 std::string *err);

// Why a job's own "file" may not be used without --allow-any-path, or ""
// when it stays inside the output directory: it is absolute or has a ".."
// component. The placeholders only ever expand to letters, digits, '-' and
// braces, so the template alone decides.
std::string escaping_name(const std::string &file);

// How errors call -i's input: its path, or "standard input" for "-".
std::string input_name(const std::string &input);

// Reads -i FILE, or standard input for "-".
bool read_batch_input(const std::string &path, std::string *text, std::string *err);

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

// The jobs of a run: those of -i (each line's own values over the command
// line's, seeds without one counting up from --seed by the job's index), or
// plan_jobs's; then those of the shard. Throws UsageError.
struct Plan {
    std::vector<Job> jobs;
    size_t total = 0;         // before --shard
    bool random_seed = false; // some seeds count up from first_seed, drawn at random
    int first_seed = 0;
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
    std::vector<std::string> failures;  // "line 4 (seed 7): reason"
};
std::string summary_text(const BatchCounts &c);

}  // namespace ovcli
