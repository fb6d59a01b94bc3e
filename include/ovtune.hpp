// ovtune.hpp: a header-only C++17 wrapper over the C interface of ovtune.h.
//
//   ovtune::Model model("models/demo-trained");        // loads; unloads when destroyed
//   ovtune::Options opt;
//   opt.out_dir = "clips";
//   opt.on_progress = [](int percent) { return keep_going; };  // 1 .. 100; false cancels
//   ovtune::Clip clip = model.generate("rain on a tin roof", 10, 42, opt);
//   ovtune::Wav wav = ovtune::read_wav(clip.path);     // wav.channels[0], [1]
//
// The library is process-wide: one model set is loaded at a time and one
// generation runs at a time in the whole process, whichever code calls it.
// Two plug-in instances in one host therefore share one load; a second
// Model of any directory is refused with "already loaded", and a generation
// started while another runs is refused with "a generation is already
// running". A host with several users of the library holds it through
// ovtune::shared_model(dir): one reference-counted Model per process (per
// module, if the host loads several modules that each include this header
// with hidden visibility), unloaded when the last holder lets go.
//
// Every failure throws ovtune::Error with the library's own text (or the
// wrapper's: a path and the reason). Linux only: generation into a directory
// relies on unshare(CLONE_FS).
#ifndef OVTUNE_HPP
#define OVTUNE_HPP

#include <ovtune.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ovtune {

// A failure of the library (what() is ovtune_last_error() of the thread
// that failed) or of the wrapper around it.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The library cuts a longer prompt silently; the wrapper refuses it.
constexpr std::size_t max_prompt_bytes = OVTUNE_MAX_PROMPT_BYTES;

inline std::string version() { return ovtune_version(); }

// Percent done of the running generation (1..100), or -1 when idle.
inline int progress() noexcept { return ovtune_progress(); }

// Asks the running generation to stop before its next sampling step; no
// effect once decoding has begun or when nothing runs.
inline void cancel() noexcept { ovtune_cancel(); }

// A WAV file's samples, one vector per channel.
struct Wav {
    int rate = 0;
    std::vector<std::vector<float>> channels;
    std::size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

namespace detail {

inline std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

inline std::uint32_t le32(const unsigned char *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint16_t le16(const unsigned char *p) { return std::uint16_t(p[0] | p[1] << 8); }

// The number after "key": in the library's one-line record.
inline double record_number(const std::string &record, const char *key) {
    const std::string k = std::string("\"") + key + "\":";
    const std::size_t at = record.find(k);
    if (at == std::string::npos) throw Error("the library's record has no \"" + std::string(key) + "\": " + record);
    return std::strtod(record.c_str() + at + k.size(), nullptr);
}

inline std::string record_text(const std::string &record, const char *key) {
    const std::string k = std::string("\"") + key + "\":\"";
    const std::size_t at = record.find(k);
    const std::size_t end = at == std::string::npos ? at : record.find('"', at + k.size());
    if (end == std::string::npos) throw Error("the library's record has no \"" + std::string(key) + "\": " + record);
    return record.substr(at + k.size(), end - at - k.size());
}

inline bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::string absolute(const std::string &dir) {
    if (!dir.empty() && dir[0] == '/') return dir;
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) throw Error("getcwd: " + errno_text(errno));
        buf.resize(buf.size() * 2);
    }
    const std::string cwd(buf.data());
    return dir.empty() || dir == "." ? cwd : cwd + "/" + dir;
}

// mkdir -p; an existing directory is fine.
inline void make_dirs(const std::string &dir) {
    for (std::size_t at = 1;; at++) {
        at = dir.find('/', at);
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            throw Error("mkdir(" + part + "): " + errno_text(errno));
        if (at == std::string::npos) break;
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Error(dir + ": not a directory");
}

// The scratch directory and what the library left in it.
inline void remove_scratch(const std::string &dir, const std::string &clip) {
    if (!clip.empty()) ::unlink((dir + "/" + clip).c_str());
    ::rmdir(dir.c_str());
}

// Every file ovtune_load reads, checked before it runs: a missing one is
// named once, as "PATH: reason", where the runtime would wrap its own text.
inline void check_model_files(const std::string &model_dir) {
    for (const char *name : {OVTUNE_MODEL_FILES}) {
        const std::string path = model_dir + "/" + name;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) throw Error(path + ": " + errno_text(errno));
    }
}

// Runs Options::on_progress on a thread of its own: first with
// OVTUNE_PROGRESS_ACCEPTED, then with each new percentage it sees, one look
// every interval, and once the call has made its clip with
// OVTUNE_PROGRESS_DONE. A clip may be made between two looks: the first and
// the last call are made all the same.
class ProgressWatcher {
public:
    ProgressWatcher(std::function<bool(int)> callback, std::chrono::milliseconds interval)
        : callback_(std::move(callback)), interval_(interval), thread_([this] { run(); }) {}
    ProgressWatcher(const ProgressWatcher &) = delete;
    ProgressWatcher &operator=(const ProgressWatcher &) = delete;
    ~ProgressWatcher() { finish(false); }

    // Ends the watch once the call has returned; gives what the callback threw.
    std::exception_ptr finish(bool made_clip) {
        {
            std::lock_guard<std::mutex> l(mu_);
            stopping_ = true;
            made_clip_ = made_clip;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        return thrown_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            // Once the call has returned, the progress is no longer its own.
            const bool last_look = stopping_;
            const int p = last_look ? -1 : ovtune_progress();
            if (p >= OVTUNE_PROGRESS_ACCEPTED) report(l, p);
            if (last_look && made_clip_) report(l, OVTUNE_PROGRESS_DONE);
            // Repeated: a cancel asked for before the call was accepted
            // would be cleared by the acceptance.
            if (stopped_) ovtune_cancel();
            if (last_look) return;
            cv_.wait_for(l, interval_, [this] { return stopping_; });
        }
    }

    // Calls back with p if it is new, after the first mark if that was missed.
    void report(std::unique_lock<std::mutex> &l, int p) {
        if (stopped_ || p <= last_) return;
        if (last_ < OVTUNE_PROGRESS_ACCEPTED && p != OVTUNE_PROGRESS_ACCEPTED)
            report(l, OVTUNE_PROGRESS_ACCEPTED);
        if (stopped_) return;
        last_ = p;
        l.unlock();
        bool go_on = false;
        try {
            go_on = callback_(p);
        } catch (...) {
            thrown_ = std::current_exception();
        }
        l.lock();
        stopped_ = !go_on;
    }

    std::function<bool(int)> callback_;
    std::chrono::milliseconds interval_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false, made_clip_ = false;
    // The watcher thread's own.
    int last_ = -1;
    bool stopped_ = false;  // the callback said stop, or threw
    std::exception_ptr thrown_;
    std::thread thread_;
};

}  // namespace detail

// Reads a WAV file of 32-bit float or 16-bit integer samples (the library
// writes 32-bit float stereo at 44.1 kHz).
inline Wav read_wav(const std::string &path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) throw Error("fopen(" + path + "): " + detail::errno_text(errno));
    std::vector<unsigned char> b;
    unsigned char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) b.insert(b.end(), buf, buf + n);
    if (std::ferror(f.get())) throw Error("read " + path + ": " + detail::errno_text(errno));
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        throw Error(path + ": not a RIFF WAVE file");
    int format = -1, channels = 0, bits = 0;
    Wav w;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::uint32_t size = detail::le32(&b[at + 4]);
        const unsigned char *body = &b[at + 8];
        const std::size_t have = b.size() - at - 8;
        if (std::memcmp(&b[at], "fmt ", 4) == 0) {
            if (size < 16 || have < 16) throw Error(path + ": fmt chunk of " + std::to_string(size) + " bytes");
            format = detail::le16(body);
            channels = detail::le16(body + 2);
            w.rate = int(detail::le32(body + 4));
            bits = detail::le16(body + 14);
            if (format == 0xFFFE && size >= 26 && have >= 26) format = detail::le16(body + 24);
        } else if (std::memcmp(&b[at], "data", 4) == 0) {
            if (format < 0) throw Error(path + ": data chunk before the fmt chunk");
            if (channels < 1) throw Error(path + ": " + std::to_string(channels) + " channels");
            const bool f32 = format == 3 && bits == 32, i16 = format == 1 && bits == 16;
            if (!f32 && !i16)
                throw Error(path + ": format " + std::to_string(format) + " with " + std::to_string(bits) +
                            " bits per sample; only 32-bit float and 16-bit integer are read");
            if (size > have)
                throw Error(path + ": data chunk of " + std::to_string(size) + " bytes, " + std::to_string(have) +
                            " in the file");
            const std::size_t width = std::size_t(bits / 8), frames = size / (width * std::size_t(channels));
            w.channels.assign(std::size_t(channels), std::vector<float>(frames));
            for (std::size_t i = 0; i < frames; i++)
                for (std::size_t c = 0; c < std::size_t(channels); c++) {
                    const unsigned char *s = body + (i * std::size_t(channels) + c) * width;
                    float v;
                    if (f32) {
                        const std::uint32_t u = detail::le32(s);
                        std::memcpy(&v, &u, 4);
                    } else {
                        v = float(std::int16_t(detail::le16(s))) / 32768.0f;
                    }
                    w.channels[c][i] = v;
                }
            return w;
        }
        at += 8 + std::size_t(size) + (size & 1);
    }
    throw Error(path + (format < 0 ? ": no fmt chunk" : ": no data chunk"));
}

// How Model::generate places its clip and reports progress.
struct Options {
    // Where out_<seed>.wav goes (created if missing); empty: the current
    // directory. The library writes it in a scratch directory inside this
    // one, from a thread with a working directory of its own, so the
    // process's working directory is never changed or written to.
    std::string out_dir;
    // An existing out_<seed>.wav is refused unless this is set.
    bool overwrite = false;
    // False: the clip's samples are returned in Clip::wav and no file is
    // left (the scratch directory is in out_dir, else in $TMPDIR or /tmp).
    bool keep_file = true;
    // Called from a thread the wrapper owns: with OVTUNE_PROGRESS_ACCEPTED
    // (1) as the generation starts, with each new percentage while it runs,
    // and with OVTUNE_PROGRESS_DONE (100) once the clip is made, before
    // generate returns. Returning false cancels the generation, and generate
    // then throws Error(OVTUNE_CANCELLED_TEXT); an exception thrown here
    // cancels it too, and generate throws that exception.
    std::function<bool(int percent)> on_progress;
    std::chrono::milliseconds progress_interval{50};
};

// One generated clip.
struct Clip {
    std::string path;  // full path of out_<seed>.wav; empty without keep_file
    int seconds = 0;
    int seed = 0;
    double took_s = 0;
    Wav wav;  // the samples, only without keep_file
};

// The process's one model set. Move-only: it unloads the library when
// destroyed or unload()ed, unless moved from.
class Model {
public:
    // Loads the model directory; throws Error with "PATH: reason" for a
    // file that is missing, else with the library's text.
    explicit Model(const std::string &model_dir) : dir_(model_dir) {
        detail::check_model_files(model_dir);
        if (ovtune_load(model_dir.c_str()) != 0) throw Error(ovtune_last_error());
        loaded_ = true;
    }
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;
    Model(Model &&other) noexcept : dir_(std::move(other.dir_)), loaded_(std::exchange(other.loaded_, false)) {}
    Model &operator=(Model &&other) noexcept {
        if (this != &other) {
            unload();
            dir_ = std::move(other.dir_);
            loaded_ = std::exchange(other.loaded_, false);
        }
        return *this;
    }
    ~Model() { unload(); }

    // Waits for a running generation, then releases the models.
    void unload() noexcept {
        if (std::exchange(loaded_, false)) ovtune_unload();
    }
    bool loaded() const noexcept { return loaded_; }
    const std::string &dir() const noexcept { return dir_; }

    // Generates `seconds` (5..30) of audio from `prompt` with the noise of
    // `seed`; blocks until done. See Options for where the clip goes.
    Clip generate(const std::string &prompt, int seconds, int seed, const Options &options = {}) const {
        if (!loaded_) throw Error(OVTUNE_NOT_LOADED_TEXT);
        if (prompt.find('\0') != std::string::npos) throw Error("the prompt contains a NUL character");
        if (prompt.size() > max_prompt_bytes)
            throw Error("the prompt is " + std::to_string(prompt.size()) + " bytes; at most " +
                        std::to_string(max_prompt_bytes) + " are allowed");
        std::string dest_dir, dest;
        if (!options.out_dir.empty()) {
            dest_dir = detail::absolute(options.out_dir);
            detail::make_dirs(dest_dir);
        } else if (options.keep_file) {
            dest_dir = detail::absolute("");
        } else {
            const char *tmp = std::getenv("TMPDIR");
            dest_dir = tmp && *tmp ? tmp : "/tmp";
        }
        if (options.keep_file) {
            dest = dest_dir + "/out_" + std::to_string(seed) + ".wav";
            if (!options.overwrite && detail::exists(dest))
                throw Error(dest + " exists; set Options::overwrite to replace it");
        }
        std::string scratch = dest_dir + "/.ovtune-XXXXXX";
        if (::mkdtemp(&scratch[0]) == nullptr)
            throw Error("mkdtemp(" + scratch + "): " + detail::errno_text(errno));

        // The library writes in the working directory of the thread that
        // calls it; this one gets a working directory of its own.
        std::string record, failure;
        std::exception_ptr callback_threw;
        try {
            std::unique_ptr<detail::ProgressWatcher> watcher;
            if (options.on_progress)
                watcher.reset(new detail::ProgressWatcher(options.on_progress, options.progress_interval));
            std::thread call([&] {
                if (::unshare(CLONE_FS) != 0) {
                    failure = "unshare(CLONE_FS) for a private working directory: " + detail::errno_text(errno);
                } else if (::chdir(scratch.c_str()) != 0) {
                    failure = "chdir(" + scratch + "): " + detail::errno_text(errno);
                } else if (const char *r = ovtune_generate(prompt.c_str(), seconds, seed)) {
                    record = r;
                } else {
                    failure = ovtune_last_error();  // this thread's text
                }
            });
            call.join();
            if (watcher) callback_threw = watcher->finish(failure.empty());
        } catch (...) {  // no thread to be had
            detail::remove_scratch(scratch, "");
            throw;
        }
        // The name the library wrote, as its record gives it.
        std::string made;
        Clip clip;
        try {
            if (!failure.empty()) throw Error(failure);
            made = detail::record_text(record, "wav");
            if (made.empty() || made.find('/') != std::string::npos)
                throw Error("the library wrote an unexpected clip: " + record);
            if (callback_threw) std::rethrow_exception(callback_threw);
            const std::string from = scratch + "/" + made;
            clip.seconds = int(detail::record_number(record, "seconds"));
            clip.seed = int(detail::record_number(record, "seed"));
            clip.took_s = detail::record_number(record, "took_s");
            if (!options.keep_file) {
                clip.wav = read_wav(from);
            } else if (options.overwrite) {
                if (std::rename(from.c_str(), dest.c_str()) != 0)
                    throw Error("rename(" + from + ", " + dest + "): " + detail::errno_text(errno));
                clip.path = dest;
            } else {
                // link() refuses a destination that appeared meanwhile.
                if (::link(from.c_str(), dest.c_str()) != 0)
                    throw Error(errno == EEXIST ? dest + " exists; set Options::overwrite to replace it"
                                                : "link(" + from + ", " + dest + "): " + detail::errno_text(errno));
                clip.path = dest;
            }
        } catch (...) {
            detail::remove_scratch(scratch, made);
            if (callback_threw) std::rethrow_exception(callback_threw);
            throw;
        }
        detail::remove_scratch(scratch, made);
        return clip;
    }

private:
    std::string dir_;
    bool loaded_ = false;
};

namespace detail {
struct Shared {
    // Recursive: the last holder may be dropped inside shared_model itself.
    std::recursive_mutex mu;
    std::condition_variable_any unloaded;
    std::weak_ptr<Model> model;
    const Model *current = nullptr;  // the shared Model until its deleter is done
    std::string key;                 // the directory's real path
};
inline Shared &shared() {
    static Shared s;
    return s;
}
inline std::string real_path(const std::string &path) {
    std::unique_ptr<char, void (*)(void *)> p(::realpath(path.c_str(), nullptr), ::free);
    return p ? std::string(p.get()) : path;
}
}  // namespace detail

// The process's Model of model_dir, shared by every caller: the first call
// loads it, later calls for the same directory return the same Model, and
// the library is unloaded when the last holder is gone. A different
// directory while one is held throws Error("already loaded: ...").
inline std::shared_ptr<Model> shared_model(const std::string &model_dir) {
    detail::Shared &s = detail::shared();
    std::unique_lock<std::recursive_mutex> l(s.mu);
    const std::string key = detail::real_path(model_dir);
    for (;;) {
        if (std::shared_ptr<Model> held = s.model.lock()) {
            if (s.key == key) return held;
            throw Error("already loaded: " + held->dir() + " is held, " + model_dir + " was asked for");
        }
        // The last holder has let go and its unload is under way.
        if (!s.current) break;
        s.unloaded.wait(l);
    }
    std::shared_ptr<Model> m(new Model(model_dir), [](Model *p) {
        detail::Shared &sh = detail::shared();
        std::lock_guard<std::recursive_mutex> l2(sh.mu);
        if (sh.current == p) sh.current = nullptr;
        delete p;
        sh.unloaded.notify_all();
    });
    s.model = m;
    s.current = m.get();
    s.key = key;
    return m;
}

}  // namespace ovtune

#endif
