// The command line's clips (jobs.h): the prompt, its limit and the seeds.
//
//   plan_jobs
#include "jobs.h"

#include "clip.h"
#include "util.h"

#include <climits>

namespace ovcli {

std::vector<Job> plan_jobs(const GenerateOptions &opt) {
    if (opt.prompt_given && !opt.words.empty())
        throw UsageError{"give the prompt either as words or with --prompt, not both"};
    if (!opt.prompt_given && opt.words.empty()) throw UsageError{"no prompt given"};
    const std::string prompt = opt.prompt_given ? opt.prompt : join_words(opt.words);
    if (const std::string why = prompt_problem(prompt); !why.empty())
        throw UsageError{"the prompt " + why};
    if (opt.seed_given && static_cast<long long>(opt.seed) + opt.count - 1 > INT_MAX)
        throw UsageError{"--seed " + std::to_string(opt.seed) + " with --count " +
                         std::to_string(opt.count) + " runs past the largest seed, " +
                         std::to_string(INT_MAX)};

    const int first_seed = opt.seed_given ? opt.seed : random_seed(opt.count);
    std::vector<Job> jobs;
    jobs.reserve(static_cast<size_t>(opt.count));
    for (int k = 0; k < opt.count; k++) {
        Job j;
        j.prompt = prompt;
        j.seconds = opt.seconds;
        j.seed = first_seed + k;
        j.file = opt.file;
        jobs.push_back(std::move(j));
    }
    return jobs;
}

}  // namespace ovcli
