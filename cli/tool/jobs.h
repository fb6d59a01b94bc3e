// The clips one run of generate makes, planned before anything is loaded.
#pragma once

#include "commands.h"

#include <cstddef>
#include <string>
#include <vector>

namespace ovcli {

struct Job {
    std::string prompt;
    int seconds = 10;
    int seed = 0;
    // The -f template or a name of the job's own; "" is out_<seed>.<ext> in -o.
    std::string file;
    size_t line = 0;  // the job's line in an input file; 0 for the command line
    // Its place in the whole list, before --shard: {n} of -f counts these.
    size_t index = 0, total = 1;
};

// The command line's prompt with --count consecutive seeds. Throws
// UsageError for a prompt or seed range the library would refuse.
std::vector<Job> plan_jobs(const GenerateOptions &opt);

}  // namespace ovcli
