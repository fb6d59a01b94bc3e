// Many clips from one run (batch.h): -i's lines and JSON lines, read whole
// or as a stream, --shard, and the summary.
//
//   entries       trim, whole_in, json_entry, read_entries, input_name
//   reading       LineReader, JobStream
//   planning      parse_shard, plan_batch, resume_mismatch, summary_text
#include "batch.h"

#include "util.h"

#include <ovtune.h>
#include <yyjson.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovcli {

namespace {

std::string trim(const std::string &s) {
    const char *ws = " \t\r\f\v";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool is_job_line(const std::string &t) { return !t.empty() && t[0] != '#'; }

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

bool json_entry(const std::string &line_text, BatchEntry *e, std::string *why) {
    yyjson_read_err rerr;
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(line_text.data()), line_text.size(),
                                       YYJSON_READ_NOFLAG, nullptr, &rerr);
    if (!doc) {
        *why = std::string("not valid JSON: ") + rerr.msg + " at column " +
               std::to_string(rerr.pos + 1);
        return false;
    }
    struct Free {
        yyjson_doc *d;
        ~Free() { yyjson_doc_free(d); }
    } guard{doc};
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        *why = std::string("must be a JSON object, got ") + type_name(root);
        return false;
    }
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
            if (!whole_in(val, OVTUNE_MIN_SECONDS, OVTUNE_MAX_SECONDS, &n, &what)) {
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
    if (e->prompt.empty()) {
        *why = "key \"prompt\" is missing";
        return false;
    }
    return true;
}

}  // namespace

bool BatchParser::line(const std::string &raw, size_t number, BatchEntry *e, bool *job,
                       std::string *err) {
    // A byte-order mark, as some editors write, is not part of the first job.
    const bool bom = number == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0;
    const std::string t = trim(bom ? raw.substr(3) : raw);
    *job = is_job_line(t);
    if (!*job) return true;
    if (json_ < 0) json_ = t[0] == '{';
    *e = BatchEntry();
    e->line = number;
    const std::string where = name_ + ", line " + std::to_string(number) + ": ";
    if (t.find('\0') != std::string::npos) {
        *err = where + "holds a NUL character";
        return false;
    }
    if (!json_) {
        e->prompt = t;
        return true;
    }
    std::string why;
    if (!json_entry(t, e, &why)) {
        *err = where + why;
        return false;
    }
    return true;
}

bool parse_batch(const std::string &text, const std::string &name, std::vector<BatchEntry> *out,
                 std::string *err) {
    out->clear();
    BatchParser parser(name);
    std::istringstream in(text);
    std::string raw;
    size_t line = 0;
    while (std::getline(in, raw)) {
        BatchEntry e;
        bool job = false;
        if (!parser.line(raw, ++line, &e, &job, err)) {
            out->clear();
            return false;
        }
        if (job) out->push_back(std::move(e));
    }
    if (out->empty()) {
        *err = name + " holds no prompt (only blank lines and # comments)";
        return false;
    }
    return true;
}

LineReader::Got LineReader::next(std::string *line, std::string *err) {
    line->clear();
    if (done_) return Got::End;
    for (;;) {
        if (pos_ < len_) {
            const char *start = buf_ + pos_;
            const void *nl = std::memchr(start, '\n', len_ - pos_);
            const size_t n = nl ? static_cast<size_t>(static_cast<const char *>(nl) - start)
                                : len_ - pos_;
            if (line->size() + n > kMaxLineBytes) {
                number_++;
                done_ = true;
                return Got::TooLong;
            }
            line->append(start, n);
            pos_ += n;
            if (nl) {
                pos_++;
                number_++;
                return Got::Line;
            }
        }
        // Waits in steps, so that a cancel is seen while a pipe is quiet.
        struct pollfd p = {fd_, POLLIN, 0};
        const int ready = poll(&p, 1, cancelled_ ? 100 : -1);
        if (ready < 0 && errno != EINTR) {
            *err = std::strerror(errno);
            done_ = true;
            return Got::Error;
        }
        if (cancelled_ && cancelled_()) {
            done_ = true;
            return Got::Cancelled;
        }
        if (ready <= 0) continue;
        const ssize_t got = read(fd_, buf_, sizeof buf_);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) {
            *err = std::strerror(errno);
            done_ = true;
            return Got::Error;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(got);
        if (got == 0) {
            done_ = true;
            if (line->empty()) return Got::End;
            number_++;
            return Got::Line;
        }
    }
}

std::string too_long_line(const std::string &name, size_t line) {
    return name + ", line " + std::to_string(line) + ": longer than " +
           std::to_string(kMaxLineBytes) + " bytes, the most a line may hold";
}

std::string escaping_name(const std::string &file) {
    if (!file.empty() && file[0] == '/') return "is an absolute path";
    for (size_t b = 0; b <= file.size();) {
        size_t e = file.find('/', b);
        if (e == std::string::npos) e = file.size();
        if (file.compare(b, e - b, "..") == 0)
            return "climbs out of the output directory with '..'";
        b = e + 1;
    }
    return "";
}

std::string input_name(const std::string &input) {
    return input == "-" ? "standard input" : input;
}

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

namespace {

const char kShardSeeds[] = "--shard needs --seed (or a seed on every line of -i), so that all "
                           "shards number the seeds alike";

// The job of an input's line at `index` among its jobs: its own values over
// the command line's, else a seed counting up from first_seed. plan_jobs
// checks the prompt and seed. Throws UsageError naming the input and line.
Job entry_job(const GenerateOptions &opt, const BatchEntry &e, size_t index, int first_seed,
              const std::string &name) {
    GenerateOptions one = opt;
    one.input.clear();
    one.words.clear();
    one.prompt_given = true;
    one.count = 1;
    one.seed_given = true;
    const std::string where = name + ", line " + std::to_string(e.line) + ": ";
    const long long seed = e.seed_given ? e.seed : first_seed + static_cast<long long>(index);
    if (seed > INT_MAX)
        throw UsageError{where + "the seed " + std::to_string(first_seed) + " + " +
                         std::to_string(index) + " runs past the largest seed, " +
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
        j.index = index;
        return j;
    } catch (const UsageError &u) {
        throw UsageError{where + u.message};
    }
}

// Reads a whole regular-file input into its entries.
std::vector<BatchEntry> read_entries(int fd, const std::string &name) {
    LineReader reader(fd);
    BatchParser parser(name);
    std::vector<BatchEntry> entries;
    std::string raw, err;
    for (;;) {
        const LineReader::Got got = reader.next(&raw, &err);
        if (got == LineReader::Got::End) break;
        if (got == LineReader::Got::TooLong) throw UsageError{too_long_line(name, reader.number())};
        if (got != LineReader::Got::Line) throw UsageError{"cannot read " + name + ": " + err};
        BatchEntry e;
        bool job = false;
        if (!parser.line(raw, reader.number(), &e, &job, &err)) throw UsageError{err};
        if (job) entries.push_back(std::move(e));
    }
    if (entries.empty())
        throw UsageError{name + " holds no prompt (only blank lines and # comments)"};
    return entries;
}

struct InputFd {
    int fd;
    ~InputFd() {
        if (fd > 0) close(fd);
    }
};

}  // namespace

JobStream::JobStream(const GenerateOptions &opt, int fd, int first_seed)
    : opt_(opt), fd_(fd), name_(input_name(opt.input)), reader_(fd), parser_(name_),
      first_seed_(first_seed) {}

JobStream::~JobStream() {
    if (fd_ > 0) close(fd_);
}

void JobStream::wait_first_job() {
    std::string why;
    for (;;) {
        const LineReader::Got got = reader_.next(&raw_, &why);
        if (got == LineReader::Got::End) {
            ended_ = true;
            throw UsageError{name_ + " holds no prompt (only blank lines and # comments)"};
        }
        if (got == LineReader::Got::TooLong)
            throw UsageError{too_long_line(name_, reader_.number())};
        if (got != LineReader::Got::Line) throw UsageError{"cannot read " + name_ + ": " + why};
        BatchEntry e;
        bool is_job = false;
        // Parsed again by next(), which reports what is wrong with it.
        parser_.line(raw_, reader_.number(), &e, &is_job, &why);
        if (!is_job) continue;
        pending_ = true;
        pending_number_ = reader_.number();
        return;
    }
}

JobStream::Next JobStream::next(Job *job, std::string *why) {
    const Shard shard{opt_.shard_k, opt_.shard_n};
    std::string raw;
    for (;;) {
        size_t number = reader_.number();
        LineReader::Got got = LineReader::Got::Line;
        if (pending_) {
            pending_ = false;
            raw = std::move(raw_);
            number = pending_number_;
        } else {
            got = reader_.next(&raw, why);
            number = reader_.number();
        }
        if (got == LineReader::Got::End || got == LineReader::Got::Cancelled) {
            ended_ = got == LineReader::Got::End;
            return Next::End;
        }
        if (got == LineReader::Got::TooLong) {
            *why = too_long_line(name_, reader_.number()) + "; the rest is not read";
            return Next::End;
        }
        if (got == LineReader::Got::Error) {
            *why = "cannot read " + name_ + ": " + *why;
            return Next::End;
        }
        BatchEntry e;
        bool is_job = false;
        const bool ok = parser_.line(raw, number, &e, &is_job, why);
        if (!is_job) continue;
        const size_t index = index_++;
        if (!in_shard(index, shard)) continue;
        *job = Job();
        job->line = number;
        job->index = index;
        job->total = 0;  // not known: {n} is not zero-padded
        if (!ok) return Next::Failed;
        // Every shard's process would draw its own first seed.
        if (shard.n > 1 && !opt_.seed_given && !e.seed_given) {
            *why = name_ + ", line " + std::to_string(e.line) + ": " + kShardSeeds;
            return Next::Failed;
        }
        try {
            *job = entry_job(opt_, e, index, first_seed_, name_);
            job->total = 0;
            return Next::Job;
        } catch (const UsageError &u) {
            *why = u.message;
            return Next::Failed;
        }
    }
}

Plan plan_batch(const GenerateOptions &opt) {
    const Shard shard{opt.shard_k, opt.shard_n};
    std::vector<Job> all;
    bool random_seeds = !opt.seed_given;
    int first_seed = opt.seed;
    Plan plan;
    if (opt.input.empty()) {
        all = plan_jobs(opt);
        first_seed = all.at(0).seed;
    } else {
        if (opt.prompt_given || !opt.words.empty())
            throw UsageError{"give the prompts either with -i or on the command line, not both"};
        if (opt.count != 1)
            throw UsageError{"--count does not combine with -i: each line of the input is one job"};
        const std::string name = input_name(opt.input);
        InputFd in{opt.input == "-" ? 0 : open(opt.input.c_str(), O_RDONLY | O_CLOEXEC)};
        struct stat st;
        if (in.fd < 0 || fstat(in.fd, &st) != 0)
            throw UsageError{"cannot read " + name + ": " + std::strerror(errno)};
        if (S_ISDIR(st.st_mode)) throw UsageError{"cannot read " + name + ": it is a directory"};
        GenerateOptions draw = opt;
        draw.input.clear();
        draw.prompt = "x";
        draw.prompt_given = true;
        if (!S_ISREG(st.st_mode)) {
            // A line at a time, as it arrives; a random first seed leaves room for one job.
            if (shard.n > 1 && !opt.seed_given)
                throw UsageError{"--shard with an input that is not a regular file needs --seed, "
                                 "so that all shards number the seeds alike"};
            plan.random_seed = !opt.seed_given;
            plan.first_seed = opt.seed_given ? opt.seed : plan_jobs(draw).at(0).seed;
            plan.stream = std::make_unique<JobStream>(opt, std::exchange(in.fd, -1),
                                                      plan.first_seed);
            return plan;
        }
        const std::vector<BatchEntry> entries = read_entries(in.fd, name);
        bool all_seeded = true;
        for (const BatchEntry &e : entries) all_seeded = all_seeded && e.seed_given;
        random_seeds = !opt.seed_given && !all_seeded;
        // plan_jobs picks the random first seed, with room for every job.
        if (random_seeds) {
            draw.count = static_cast<int>(entries.size());
            first_seed = plan_jobs(draw).at(0).seed;
        }
        for (size_t i = 0; i < entries.size(); i++)
            all.push_back(entry_job(opt, entries[i], i, first_seed, name));
    }
    for (size_t i = 0; i < all.size(); i++) {
        all[i].index = i;
        all[i].total = all.size();
    }
    plan.total = all.size();
    plan.random_seed = random_seeds;
    plan.first_seed = first_seed;
    if (shard.n == 1) {
        plan.jobs = std::move(all);
        return plan;
    }
    if (random_seeds) throw UsageError{kShardSeeds};
    for (size_t i = 0; i < all.size(); i++)
        if (in_shard(i, shard)) plan.jobs.push_back(std::move(all[i]));
    return plan;
}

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

std::string summary_text(const BatchCounts &c) {
    const int total = c.done + c.skipped + c.failed + c.not_run;
    std::string s = std::to_string(total) + (total == 1 ? " job: " : " jobs: ") +
                    std::to_string(c.done) + " done, " + std::to_string(c.skipped) +
                    " skipped, " + std::to_string(c.failed) + " failed";
    if (c.not_run > 0) s += ", " + std::to_string(c.not_run) + " not run";
    if (c.unread) s += "; the rest of the input was not read";
    for (const std::string &f : c.failures) s += "\n  failed: " + f;
    if (static_cast<size_t>(c.failed) > c.failures.size())
        s += "\n  and " + std::to_string(c.failed - static_cast<int>(c.failures.size())) +
             " more failed, each reported above";
    return s;
}

}  // namespace ovcli
