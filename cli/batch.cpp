#include "batch.h"

#include "util.h"

#include <yyjson.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

namespace ovcli {

namespace {

// The set includes '\r', so lines with CRLF endings lose the carriage return that getline leaves
// behind. Text made up of these characters alone becomes "".
std::string trim(const std::string &s) {
    const char *ws = " \t\r\f\v";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Expects trimmed text: with leading blanks still in place, an indented '#' comment would count as
// a job.
bool is_job_line(const std::string &t) { return !t.empty() && t[0] != '#'; }

// The whole-number test must come before yyjson_is_num, which is true for integers as well.
const char *type_name(yyjson_val *v) {
    if (yyjson_is_str(v)) return "a string";
    if (yyjson_is_int(v)) return "a whole number";
    if (yyjson_is_num(v)) return "a number with a fraction";
    if (yyjson_is_bool(v)) return "true or false";
    if (yyjson_is_null(v)) return "null";
    if (yyjson_is_arr(v)) return "an array";
    return "an object";
}

// A whole number within lo..hi, or a message for the key.
bool whole_in(yyjson_val *v, long long lo, long long hi, long long *out, std::string *why) {
    const std::string range = "a whole number from " + std::to_string(lo) + " to " +
                              std::to_string(hi);
    if (!yyjson_is_int(v)) {
        *why = "must be " + range + ", got " + type_name(v);
        return false;
    }
    // yyjson keeps negative integers as signed and the others as unsigned 64-bit values, so each
    // kind needs its own getter. An unsigned value above LLONG_MAX, such as 18446744073709551615,
    // leaves fits false instead of wrapping to a negative number that might pass the range test.
    bool fits = false;
    long long x = 0;
    if (yyjson_is_sint(v)) {
        x = yyjson_get_sint(v);
        fits = true;
    } else if (yyjson_get_uint(v) <= static_cast<uint64_t>(LLONG_MAX)) {
        x = static_cast<long long>(yyjson_get_uint(v));
        fits = true;
    }
    if (!fits || x < lo || x > hi) {
        char text[32];
        // The value is printed from the JSON node and not from x, which is still 0 when the number
        // did not fit.
        if (yyjson_is_sint(v))
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(yyjson_get_sint(v)));
        else
            std::snprintf(text, sizeof text, "%llu",
                          static_cast<unsigned long long>(yyjson_get_uint(v)));
        *why = "must be " + range + ", got " + text;
        return false;
    }
    *out = x;
    return true;
}

// Fills *e from one JSON object. On failure *e may already hold some of the keys; parse_batch
// drops the entry in that case.
bool json_entry(const std::string &line_text, BatchEntry *e, std::string *why) {
    yyjson_read_err rerr;
    // The cast is needed because yyjson takes a mutable pointer; without its in-situ flag it
    // leaves the input unchanged.
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(line_text.data()), line_text.size(),
                                       YYJSON_READ_NOFLAG, nullptr, &rerr);
    if (!doc) {
        *why = std::string("not valid JSON: ") + rerr.msg + " at column " +
               std::to_string(rerr.pos + 1);
        return false;
    }
    // Frees the document on every return below. Strings taken from it must therefore be copied, as
    // they are here, before the function ends.
    struct Free {
        yyjson_doc *d;
        ~Free() { yyjson_doc_free(d); }
    } guard{doc};
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        *why = std::string("must be a JSON object, got ") + type_name(root);
        return false;
    }
    // yyjson keeps repeated keys as separate members, so the iteration meets both and the set
    // catches the second.
    std::set<std::string> seen;
    yyjson_val *key, *val;
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    while ((key = yyjson_obj_iter_next(&it))) {
        val = yyjson_obj_iter_get_val(key);
        const std::string k = yyjson_get_str(key);
        const std::string where = "key \"" + k + "\" ";
        if (!seen.insert(k).second) {
            *why = where + "is given twice";
            return false;
        }
        long long n = 0;
        std::string what;
        if (k == "prompt" || k == "file") {
            if (!yyjson_is_str(val)) {
                *why = where + "must be a string, got " + type_name(val);
                return false;
            }
            std::string s(yyjson_get_str(val), yyjson_get_len(val));
            if (s.empty() || (k == "prompt" && trim(s).empty())) {
                *why = where + "must not be empty";
                return false;
            }
            if (s.find('\0') != std::string::npos) {
                *why = where + "must not hold a NUL character";
                return false;
            }
            (k == "prompt" ? e->prompt : e->file) = s;
        } else if (k == "seconds") {
            if (!whole_in(val, 5, 30, &n, &what)) {
                *why = where + what;
                return false;
            }
            e->seconds_given = true;
            e->seconds = static_cast<int>(n);
        } else if (k == "seed") {
            if (!whole_in(val, INT_MIN, INT_MAX, &n, &what)) {
                *why = where + what;
                return false;
            }
            e->seed_given = true;
            e->seed = static_cast<int>(n);
        } else {
            *why = "unknown key \"" + k + "\" (known: prompt, seconds, seed, file)";
            return false;
        }
    }
    // An empty prompt was already refused in the loop, so an empty one here means that the key
    // never appeared.
    if (e->prompt.empty()) {
        *why = "key \"prompt\" is missing";
        return false;
    }
    return true;
}

}  // namespace

bool parse_batch(const std::string &text, const std::string &name, std::vector<BatchEntry> *out,
                 std::string *err) {
    out->clear();
    // A byte-order mark, as some editors write, is not part of the first job.
    const bool bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
    std::istringstream in(bom ? text.substr(3) : text);
    std::string raw;
    size_t line = 0;
    // Stays -1 until a job line arrives, then holds 0 or 1 for the rest of the input. In a
    // plain-text input a later line that starts with '{' is thus a prompt, and in a JSON input a
    // later plain line is an error.
    int json = -1;  // decided by the first job line
    while (std::getline(in, raw)) {
        line++;
        const std::string t = trim(raw);
        if (!is_job_line(t)) continue;
        if (json < 0) json = t[0] == '{';
        BatchEntry e;
        e.line = line;
        if (t.find('\0') != std::string::npos) {
            *err = name + ", line " + std::to_string(line) + ": holds a NUL character";
            out->clear();
            return false;
        }
        if (!json) {
            e.prompt = t;
        } else {
            std::string why;
            if (!json_entry(t, &e, &why)) {
                *err = name + ", line " + std::to_string(line) + ": " + why;
                out->clear();
                return false;
            }
        }
        out->push_back(std::move(e));
    }
    if (out->empty()) {
        *err = name + " holds no prompt (only blank lines and # comments)";
        return false;
    }
    return true;
}

std::string escaping_name(const std::string &file) {
    if (!file.empty() && file[0] == '/') return "is an absolute path";
    for (size_t b = 0; b <= file.size();) {
        size_t e = file.find('/', b);
        if (e == std::string::npos) e = file.size();
        if (file.compare(b, e - b, "..") == 0) return "climbs out of the output directory with '..'";
        b = e + 1;
    }
    return "";
}

std::string input_name(const std::string &input) {
    return input == "-" ? "standard input" : input;
}

bool read_batch_input(const std::string &path, std::string *text, std::string *err) {
    if (path != "-") {
        // Set in advance because a directory short-circuits the condition before read_text_file
        // could give a reason.
        std::string why = "it is a directory";
        if (is_directory(path) || !read_text_file(path, text, &why)) {
            *err = "cannot read " + path + ": " + why;
            return false;
        }
        return true;
    }
    std::cin.clear();
    text->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
        *err = std::string("cannot read standard input: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// N is read first because it bounds K. For "2/4", n becomes 4 and k must lie in 0..3; "4/4" is
// refused. *out is written once both halves have passed.
bool parse_shard(const std::string &text, Shard *out) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return false;
    long long k = 0, n = 0;
    if (!parse_whole(text.substr(slash + 1), false, 1, INT_MAX, &n)) return false;
    if (!parse_whole(text.substr(0, slash), false, 0, n - 1, &k)) return false;
    out->k = static_cast<int>(k);
    out->n = static_cast<int>(n);
    return true;
}

Plan plan_batch(const GenerateOptions &opt) {
    const Shard shard{opt.shard_k, opt.shard_n};
    std::vector<Job> all;
    bool random_seeds = !opt.seed_given;
    int first_seed = opt.seed;
    if (opt.input.empty()) {
        all = plan_jobs(opt);
        first_seed = all.at(0).seed;
    } else {
        if (opt.prompt_given || !opt.words.empty())
            throw UsageError{"give the prompts either with -i or on the command line, not both"};
        if (opt.count != 1)
            throw UsageError{"--count does not combine with -i: each line of the input is one job"};
        const std::string name = input_name(opt.input);
        std::string text, err;
        std::vector<BatchEntry> entries;
        if (!read_batch_input(opt.input, &text, &err) || !parse_batch(text, name, &entries, &err))
            throw UsageError{err};

        // plan_jobs checks each prompt and seed, and picks the random first seed.
        GenerateOptions one = opt;
        one.input.clear();
        one.words.clear();
        one.prompt_given = true;
        bool all_seeded = true;
        for (const BatchEntry &e : entries) all_seeded = all_seeded && e.seed_given;
        random_seeds = !opt.seed_given && !all_seeded;
        if (random_seeds) {
            one.prompt = "x";
            one.count = static_cast<int>(entries.size());
            first_seed = plan_jobs(one).at(0).seed;
        }
        one.count = 1;
        one.seed_given = true;
        for (size_t i = 0; i < entries.size(); i++) {
            const BatchEntry &e = entries[i];
            const std::string where = name + ", line " + std::to_string(e.line) + ": ";
            const long long seed = e.seed_given ? e.seed : first_seed + static_cast<long long>(i);
            if (seed > INT_MAX)
                throw UsageError{where + "the seed " + std::to_string(first_seed) + " + " +
                                 std::to_string(i) + " runs past the largest seed, " +
                                 std::to_string(INT_MAX) + "; give --seed or the line's seed"};
            one.prompt = e.prompt;
            one.seconds = e.seconds_given ? e.seconds : opt.seconds;
            one.seed = static_cast<int>(seed);
            try {
                Job j = plan_jobs(one).at(0);
                const std::string escapes = opt.any_path ? "" : escaping_name(e.file);
                if (!escapes.empty())
                    throw UsageError{"key \"file\" " + escapes + " (\"" + e.file +
                                     "\"); the input's names stay in the output directory "
                                     "unless --allow-any-path is given"};
                if (!e.file.empty()) j.file = e.file;
                j.line = e.line;
                all.push_back(std::move(j));
            } catch (const UsageError &u) {
                throw UsageError{where + u.message};
            }
        }
    }
    for (size_t i = 0; i < all.size(); i++) {
        all[i].index = i;
        all[i].total = all.size();
    }
    Plan plan;
    plan.total = all.size();
    plan.random_seed = random_seeds;
    plan.first_seed = first_seed;
    if (shard.n == 1) {
        plan.jobs = std::move(all);
        return plan;
    }
    // Each process would draw its own first seed.
    if (random_seeds)
        throw UsageError{"--shard needs --seed (or a seed on every line of -i), so that all "
                         "shards number the seeds alike"};
    for (size_t i = 0; i < all.size(); i++)
        if (in_shard(i, shard)) plan.jobs.push_back(std::move(all[i]));
    return plan;
}

// Compares the cheap manifest fields first and hashes the clip last, as that reads the file. The
// first difference found is the one reported. The loudness targets count just when both manifests
// normalize, so a leftover target in an unnormalized one does not force a new run.
std::string resume_mismatch(const Manifest &expected, const std::string &clip,
                            const std::string &manifest_path) {
    std::string text, why;
    Manifest m;
    if (!read_text_file(manifest_path, &text, &why) || !parse_manifest(text, &m, &why))
        return "its manifest " + manifest_path + " cannot be read: " + why;
    const char *differs = nullptr;
    if (m.prompt != expected.prompt)
        differs = "prompt";
    else if (m.seconds != expected.seconds)
        differs = "length";
    else if (m.seed != expected.seed)
        differs = "seed";
    else if (m.wav != expected.wav)
        differs = "clip file name";
    else if (m.format != expected.format)
        differs = "format";
    else if (m.normalize != expected.normalize ||
             (m.normalize && (m.target_lufs != expected.target_lufs ||
                              m.ceiling_dbtp != expected.ceiling_dbtp)))
        differs = "loudness normalization";
    else if (m.models.files != expected.models.files)
        differs = "model files";
    if (differs) return "its manifest names another " + std::string(differs);
    std::string sha;
    if (!sha256_file(clip, &sha, &why)) return "the clip cannot be read: " + why;
    if (sha != m.wav_sha256) return "the clip's SHA-256 is not its manifest's";
    return "";
}

// With 3 done and 1 failed the first line reads "4 jobs: 3 done, 0 skipped, 1 failed". The count
// of jobs not run appears when it is above zero, and each failure gets a line of its own.
std::string summary_text(const BatchCounts &c) {
    const int total = c.done + c.skipped + c.failed + c.not_run;
    std::string s = std::to_string(total) + (total == 1 ? " job: " : " jobs: ") +
                    std::to_string(c.done) + " done, " + std::to_string(c.skipped) +
                    " skipped, " + std::to_string(c.failed) + " failed";
    if (c.not_run > 0) s += ", " + std::to_string(c.not_run) + " not run";
    for (const std::string &f : c.failures) s += "\n  failed: " + f;
    return s;
}

}  // namespace ovcli
