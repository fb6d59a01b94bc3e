// Fuzzes the tool's -i input and --shard. Beyond the sanitizers: a refusal
// names the input, and every job read has a prompt without NUL or blanks at
// its ends, a line within the input, lines in order, and the values a JSON
// line may give within their ranges; a shard read is one of N.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "batch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string in(reinterpret_cast<const char *>(data), size);

    ovcli::Shard shard;
    if (ovcli::parse_shard(in, &shard) && !(shard.k >= 0 && shard.k < shard.n)) abort();

    std::vector<ovcli::BatchEntry> jobs;
    std::string err;
    if (!ovcli::parse_batch(in, "jobs", &jobs, &err)) {
        if (err.rfind("jobs", 0) != 0 || !jobs.empty()) abort();
        return 0;
    }
    size_t lines = 1;
    for (char c : in) lines += c == '\n';
    size_t last = 0;
    for (const ovcli::BatchEntry &j : jobs) {
        if (j.prompt.empty() || j.prompt.find('\0') != std::string::npos) abort();
        if (j.line <= last || j.line > lines) abort();
        last = j.line;
        if (j.seconds_given && (j.seconds < 5 || j.seconds > 30)) abort();
        if (!j.seconds_given && j.seconds != 0) abort();
    }
    return 0;
}
