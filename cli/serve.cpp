// ovtune serve: the HTTP face of the job queue (serve_jobs.h).
#include "commands.h"
#include "json.h"
#include "manifest.h"
#include "output.h"
#include "serve_jobs.h"
#include "util.h"
#include "web_assets.h"

#include <ovtune.h>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovcli {

namespace {

constexpr size_t kMaxBody = 16384;
// Counted in bytes after JSON decoding, not in characters: with characters of three bytes each,
// 341 fit.
constexpr size_t kMaxPromptBytes = 1023;
// With all 64 streams open, 16 of the pool's 80 threads are left for other requests. Raising this
// raises the pool with it.
constexpr int kMaxStreams = 64;
// Every open event stream holds a thread of the pool; the rest serve requests.
constexpr size_t kThreads = kMaxStreams + 16;
constexpr int kMaxListLimit = 100;
// How long an event stream may go without a write before a comment line is sent.
constexpr std::chrono::seconds kStreamQuiet{15};

// The message passes through the JSON writer, so quotes and control characters in it are escaped.
// Error replies share this one shape, an object with the field "error".
std::string error_json(const std::string &message) {
    MutDoc doc;
    yyjson_mut_val *o = yyjson_mut_obj(doc.get());
    yyjson_mut_obj_add_strncpy(doc.get(), o, "error", message.data(), message.size());
    return doc.write(o, false);
}

void reply(httplib::Response &res, int status, const std::string &json) {
    res.status = status;
    res.set_content(json, "application/json");
}

// Returns void, so that a handler can send an error and leave in one statement.
void refuse(httplib::Response &res, int status, const std::string &message) {
    reply(res, status, error_json(message));
}

// For showing a rejected value in an error message. yyjson allocates the text, which is freed
// here; if the write fails, the result is empty and free() gets a null pointer, which it allows.
std::string json_text_of(yyjson_val *v) {
    size_t len = 0;
    char *t = yyjson_val_write(v, 0, &len);
    std::string out = t ? std::string(t, len) : "";
    free(t);
    return out;
}

// Lets a unique_ptr release the document on each of the early returns in parse_request().
struct DocFree {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};

// A whole number in [lo, hi]; else false, with *is_int saying whether it was one at all.
bool whole_in(yyjson_val *v, long long lo, long long hi, long long *out, bool *is_int) {
    *is_int = yyjson_is_int(v);
    // yyjson reads 5.0 as a real number, so it is refused as not whole, although its value is 5.
    if (!*is_int) return false;
    // yyjson keeps non-negative numbers unsigned. One above LLONG_MAX would turn negative in the
    // cast below; *is_int stays true, so the caller reports a range error.
    if (yyjson_is_uint(v) && yyjson_get_uint(v) > static_cast<uint64_t>(LLONG_MAX)) return false;
    *out = yyjson_is_uint(v) ? static_cast<long long>(yyjson_get_uint(v)) : yyjson_get_sint(v);
    return *out >= lo && *out <= hi;
}

// The value must be a JSON string. Its length is passed along, so a NUL inside it does not cut the
// text short, and the result carries its own quotes.
std::string quoted(yyjson_val *key) {
    MutDoc doc;
    return doc.write(yyjson_mut_strncpy(doc.get(), yyjson_get_str(key), yyjson_get_len(key)),
                     false);
}

// Fills *out while reading, so it is to be used only when this returns true. Absent fields keep
// what JobRequest starts with, apart from prompt, which is required, and seed, which is drawn at
// random. If a field appears twice, the last one counts, though each has to be valid.
bool parse_request(const std::string &body, serve::JobRequest *out, std::string *err) {
    yyjson_read_err e{};
    // The cast does no harm: yyjson writes to its input only when asked to parse in situ, and the
    // flags are 0.
    std::unique_ptr<yyjson_doc, DocFree> doc(
        yyjson_read_opts(const_cast<char *>(body.data()), body.size(), 0, nullptr, &e));
    if (!doc) {
        *err = std::string("the body is not valid JSON: ") + e.msg + " at byte " +
               std::to_string(e.pos);
        return false;
    }
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) {
        *err = "the body must be a JSON object";
        return false;
    }
    bool has_prompt = false, has_seed = false;
    yyjson_val *key;
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    while ((key = yyjson_obj_iter_next(&it))) {
        yyjson_val *v = yyjson_obj_iter_get_val(key);
        // Built with the length, so a key such as "prompt" followed by an escaped NUL is an
        // unknown field and not "prompt".
        const std::string name(yyjson_get_str(key), yyjson_get_len(key));
        long long n = 0;
        bool is_int = false;
        if (name == "prompt") {
            if (!yyjson_is_str(v)) {
                *err = "\"prompt\" must be a string";
                return false;
            }
            out->prompt.assign(yyjson_get_str(v), yyjson_get_len(v));
            // JSON can carry a NUL as an escape, and text used as a C string would end there,
            // losing the rest of the prompt unnoticed.
            if (out->prompt.find('\0') != std::string::npos) {
                *err = "\"prompt\" contains a NUL character";
                return false;
            }
            if (out->prompt.size() > kMaxPromptBytes) {
                *err = "\"prompt\" is " + std::to_string(out->prompt.size()) +
                       " bytes long; at most " + std::to_string(kMaxPromptBytes) +
                       " are allowed";
                return false;
            }
            has_prompt = true;
        } else if (name == "seconds") {
            // 31 gets the range message with the value in it, 7.5 the one about whole numbers. The
            // cast to int further down relies on this range check.
            if (!whole_in(v, 5, 30, &n, &is_int)) {
                *err = is_int ? "\"seconds\" must be from 5 to 30, got " + json_text_of(v)
                              : "\"seconds\" must be a whole number";
                return false;
            }
            out->seconds = static_cast<int>(n);
        } else if (name == "seed") {
            if (!whole_in(v, INT_MIN, INT_MAX, &n, &is_int)) {
                *err = is_int ? "\"seed\" must be from " + std::to_string(INT_MIN) + " to " +
                                    std::to_string(INT_MAX) + ", got " + json_text_of(v)
                              : "\"seed\" must be a whole number";
                return false;
            }
            out->seed = static_cast<int>(n);
            has_seed = true;
        } else if (name == "format") {
            if (!yyjson_is_str(v)) {
                *err = "\"format\" must be a string";
                return false;
            }
            out->format.assign(yyjson_get_str(v), yyjson_get_len(v));
            // An unknown name and a known format that cannot be written are both refused; for the
            // second, the reason from the format table is added to the message.
            const Format *f = find_format(out->format);
            if (!f || f->unwritable) {
                *err = "\"format\" must be one of " + format_names() + ", got " + quoted(v) +
                       (f ? std::string(" (") + f->unwritable + ")" : "");
                return false;
            }
        } else {
            *err = "unknown field " + quoted(key);
            return false;
        }
    }
    if (!has_prompt) {
        *err = "\"prompt\" is required";
        return false;
    }
    // Drawn here and not later, so that the job handed to the queue has a definite seed.
    if (!has_seed) out->seed = serve::random_seed();
    return true;
}

// Judges the text only and looks up no names: any host name other than "localhost" counts as not
// local, even if it resolves to 127.0.0.1.
bool is_loopback(const std::string &host) {
    if (host == "localhost") return true;
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6;
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

// The digest in out may be used only when this returns true.
bool sha256_text(const std::string &text, unsigned char out[32]) {
    unsigned int len = 0;
    return EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr) == 1 &&
           len == 32;
}

// Compares digests so that the time taken says nothing about the token,
// not even its length.
bool token_matches(const std::string &given, const std::string &token) {
    unsigned char a[32], b[32];
    // If either digest cannot be computed, the answer is no match, so an error in the hash refuses
    // the request.
    if (!sha256_text(given, a) || !sha256_text(token, b)) return false;
    return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// Goes by the file extension from the format table, so formats that share an extension share a
// type. A name not in the table is served as WAV.
const char *audio_type(const std::string &format) {
    const Format *f = find_format(format);
    const std::string ext = f ? f->ext : ".wav";
    if (ext == ".flac") return "audio/flac";
    if (ext == ".ogg") return "audio/ogg";
    if (ext == ".mp3") return "audio/mpeg";
    return "audio/wav";
}

// The match is on the end of the name and is case sensitive; anything not listed is sent as plain
// bytes.
const char *content_type(const std::string &name) {
    auto ends = [&](const char *ext) {
        const size_t n = std::strlen(ext);
        return name.size() >= n && name.compare(name.size() - n, n, ext) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".json")) return "application/json";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".txt")) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// A relative XDG_DATA_HOME is ignored, as the XDG specification asks, and HOME is tried next. An
// empty result means there is no default, which run_serve() reports as a usage error.
std::string default_data_dir() {
    const char *xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return path_join(xdg, "ovtune");
    const char *home = std::getenv("HOME");
    if (home && *home) return path_join(home, ".local/share/ovtune");
    return "";
}

// Closes its descriptor when destroyed. Share it through a shared_ptr, as audio() does, and do not
// copy it: both copies would close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Translates HTTP requests into calls on the Service. The handlers capture this and run on several
// pool threads at once, so the object and the service have to outlive the server's run. While
// serving, the only member the handlers change is the atomic stream counter.
class Api {
  public:
    Api(serve::Service &svc, std::string token, std::string model_json)
        : svc_(svc), token_(std::move(token)), model_json_(std::move(model_json)) {}

    void install(httplib::Server &s) {
        // Runs before a route is chosen. Handled ends the request with the 401 that authorize()
        // has written.
        s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            return authorize(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                       : httplib::Server::HandlerResponse::Handled;
        });
        s.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request &req, httplib::Response &res) {
            // A body means that a handler has already explained the error through refuse(). Only
            // errors raised by the server itself, such as an unmatched route or an oversized body,
            // get a message here.
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            std::string msg;
            switch (res.status) {
            case 404: msg = "no such endpoint: " + req.method + " " + req.path; break;
            case 413: msg = "the body is over " + std::to_string(kMaxBody) + " bytes"; break;
            case 416: msg = "the range is outside the file"; break;
            default: msg = "HTTP status " + std::to_string(res.status); break;
            }
            reply(res, res.status, error_json(msg));
            return httplib::Server::HandlerResponse::Handled;
        }));
        // Without this handler an exception from a route would not give the client the JSON error
        // that other failures give.
        s.set_exception_handler([](const httplib::Request &, httplib::Response &res,
                                   std::exception_ptr ep) {
            std::string what = "unknown exception";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception &e) {
                what = e.what();
            } catch (...) {
            }
            refuse(res, 500, "internal error: " + what);
        });
        s.Post("/v1/clips", [this](const auto &req, auto &res) { post(req, res); });
        s.Get("/v1/clips", [this](const auto &req, auto &res) { list(req, res); });
        // The id stops at a slash, so a path ending in /events or /audio does not match here and
        // reaches its own route.
        s.Get(R"(/v1/clips/([^/]+))", [this](const auto &req, auto &res) { get(req, res); });
        s.Delete(R"(/v1/clips/([^/]+))", [this](const auto &req, auto &res) { del(req, res); });
        s.Get(R"(/v1/clips/([^/]+)/events)",
              [this](const auto &req, auto &res) { events(req, res); });
        s.Get(R"(/v1/clips/([^/]+)/audio)", [this](const auto &req, auto &res) { audio(req, res); });
        s.Get("/v1/health",
              [this](const auto &, auto &res) { reply(res, 200, svc_.health()); });
        // The text is built once at startup, so this costs no hashing per request.
        s.Get("/v1/model", [this](const auto &, auto &res) { reply(res, 200, model_json_); });
        // Matches any GET path, so it has to be registered last: cpp-httplib takes the first route
        // that fits.
        s.Get(R"(/(.*))", [](const auto &req, auto &res) { page(req, res); });
    }

  private:
    // With no token configured all requests pass, and paths outside /v1/ pass in any case, which
    // covers the web page and its assets. The token is taken from the Authorization header, or,
    // for a path ending in /events, from the query.
    bool authorize(const httplib::Request &req, httplib::Response &res) {
        if (token_.empty() || req.path.compare(0, 4, "/v1/") != 0) return true;
        const std::string auth = req.get_header_value("Authorization");
        // substr(7) skips "Bearer " with its space, and runs only if that prefix is there, so it
        // cannot start past the end of the string.
        bool ok = auth.compare(0, 7, "Bearer ") == 0 && token_matches(auth.substr(7), token_);
        // A browser's EventSource cannot send headers.
        if (!ok && req.has_param("token") && req.path.size() > 7 &&
            req.path.compare(req.path.size() - 7, 7, "/events") == 0)
            ok = token_matches(req.get_param_value("token"), token_);
        if (ok) return true;
        res.set_header("WWW-Authenticate", "Bearer");
        refuse(res, 401, "missing or wrong bearer token (Authorization: Bearer ...)");
        return false;
    }

    static std::string no_clip(const std::string &id) { return "no clip with id " + quote(id); }
    // The id comes from the URL and may hold quotes or control characters; as a JSON string it
    // shows up unambiguously in the message.
    static std::string quote(const std::string &text) {
        MutDoc doc;
        return doc.write(yyjson_mut_strncpy(doc.get(), text.data(), text.size()), false);
    }

    // Answers 202 and not 200, since the clip is only queued at this point; Location tells the
    // client where to follow it.
    void post(const httplib::Request &req, httplib::Response &res) {
        serve::JobRequest job;
        std::string err, json, id;
        if (req.body.size() > kMaxBody) return refuse(res, 413, "the body is over 16384 bytes");
        if (!parse_request(req.body, &job, &err)) return refuse(res, 400, err);
        int retry = 1;
        switch (svc_.submit(job, &json, &id, &retry)) {
        case serve::Service::Submitted::Ok:
            res.set_header("Location", "/v1/clips/" + id);
            return reply(res, 202, json);
        case serve::Service::Submitted::Full:
            // submit() sets the number of seconds to wait for a full queue; for a stopping service
            // a fixed 5 is sent.
            res.set_header("Retry-After", std::to_string(retry));
            return refuse(res, 429,
                          "the queue is full (" + std::to_string(queue_max) +
                              " jobs waiting); retry later");
        case serve::Service::Submitted::Stopping:
            res.set_header("Retry-After", "5");
            return refuse(res, 503, "the service is stopping");
        }
    }

    void get(const httplib::Request &req, httplib::Response &res) {
        std::string json;
        // The null pointers stand for the version and the final flag, which only the event stream
        // needs.
        if (!svc_.describe(req.matches[1], &json, nullptr, nullptr))
            return refuse(res, 404, no_clip(req.matches[1]));
        reply(res, 200, json);
    }

    void del(const httplib::Request &req, httplib::Response &res) {
        std::string json;
        if (!svc_.cancel(req.matches[1], &json)) return refuse(res, 404, no_clip(req.matches[1]));
        reply(res, 200, json);
    }

    void list(const httplib::Request &req, httplib::Response &res) {
        // Used when the request gives no limit.
        long long limit = 20;
        if (req.has_param("limit") &&
            !parse_whole(req.get_param_value("limit"), false, 1, kMaxListLimit, &limit))
            return refuse(res, 400,
                          "\"limit\" must be a whole number from 1 to " +
                              std::to_string(kMaxListLimit));
        // An absent parameter reads as an empty string and is passed on like that. list() clears
        // before_ok for an id it does not accept, which becomes a 400 here.
        const std::string before = req.get_param_value("before");
        bool before_ok = true;
        std::string json = svc_.list(static_cast<size_t>(limit), before, &before_ok);
        if (!before_ok) return refuse(res, 400, no_clip(before) + " (before)");
        reply(res, 200, json);
    }

    // What one event stream remembers between calls of its content provider. seen and last_write
    // mean something only once sent is true.
    struct Stream {
        std::string id;
        bool sent = false;
        uint64_t seen = 0;
        std::chrono::steady_clock::time_point last_write;
    };

    // Sends the clip's state as server-sent events: at once when the client connects, then at each
    // change that is noticed, until the state is final. The stream occupies a pool thread for as
    // long as it is open.
    void events(const httplib::Request &req, httplib::Response &res) {
        std::string json;
        const std::string id = req.matches[1];
        if (!svc_.describe(id, &json, nullptr, nullptr)) return refuse(res, 404, no_clip(id));
        // fetch_add returns the old count, so the 65th stream sees 64 and is refused. Adding first
        // and undoing it keeps two requests from both taking the last place. For an accepted
        // stream, the release callback at the end gives the place back.
        if (streams_.fetch_add(1) >= kMaxStreams) {
            streams_--;
            res.set_header("Retry-After", "1");
            return refuse(res, 503,
                          "too many event streams open (" + std::to_string(kMaxStreams) + ")");
        }
        // Shared, because the provider goes on being called after this function has returned.
        auto st = std::make_shared<Stream>();
        st->id = id;
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, st](size_t, httplib::DataSink &sink) {
                // Skipped on the first call, so the client gets the current state without delay.
                // Later calls wait up to a second for a change, so the quiet time below is checked
                // regularly.
                if (st->sent) svc_.wait_change(st->id, st->seen, std::chrono::seconds(1));
                std::string json;
                uint64_t version = 0;
                bool final = false;
                // Returning false breaks the stream off; here the clip no longer exists.
                if (!svc_.describe(st->id, &json, &version, &final)) return false;
                if (!st->sent || version != st->seen) {
                    // The blank line ends the event. The JSON has to stay on one line, as a line
                    // break in it would end the data field early.
                    const std::string ev = "event: state\ndata: " + json + "\n\n";
                    if (!sink.write(ev.data(), ev.size())) return false;
                    st->sent = true;
                    // The version comes from the same describe() call as the JSON just sent, so a
                    // later change differs from it and is sent next time.
                    st->seen = version;
                    st->last_write = std::chrono::steady_clock::now();
                } else if (std::chrono::steady_clock::now() - st->last_write > kStreamQuiet) {
                    // Only a write finds out that the client has gone and
                    // gives its thread back.
                    static const char comment[] = ": still waiting\n\n";
                    // A line that starts with a colon is a comment, which event-stream readers
                    // ignore. The - 1 leaves out the string's NUL.
                    if (!sink.write(comment, sizeof comment - 1)) return false;
                    st->last_write = std::chrono::steady_clock::now();
                }
                // Comes after the write, so the last state reaches the client before the stream is
                // closed.
                if (final) sink.done();
                return true;
            },
            [this](bool) { streams_--; });
    }

    void audio(const httplib::Request &req, httplib::Response &res) {
        const std::string id = req.matches[1];
        std::string path, state, format;
        // On failure the state tells the two cases apart: empty means an unknown clip (404),
        // anything else a clip that exists but has no finished audio (409).
        if (!svc_.clip_path(id, &path, &state, &format)) {
            if (state.empty()) return refuse(res, 404, no_clip(id));
            return refuse(res, 409, "clip " + id + " is " + state + ", not done");
        }
        // The provider keeps the file open through this pointer until the reply has ended, so
        // unlinking the file meanwhile does not cut off a download.
        auto f = std::make_shared<Fd>();
        f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        // If open() fails, fstat() is not called, so errno still holds the reason for the message.
        if (f->fd < 0 || fstat(f->fd, &st) != 0)
            return refuse(res, 500, "cannot open " + path + ": " + std::strerror(errno));
        const auto size = static_cast<size_t>(st.st_size);
        res.set_header("Accept-Ranges", "bytes");
        // cpp-httplib 0.11 answers a range that runs past the end with that
        // length and sends less; a client may ask for more than there is, so
        // the end is clamped here. The request is the server's own object,
        // handed to handlers as const.
        for (auto &r : const_cast<httplib::Ranges &>(req.ranges))
            if (r.first >= 0 && r.second >= 0 && static_cast<size_t>(r.second) >= size)
                r.second = static_cast<ssize_t>(size) - 1;
            else if (r.first < 0 && static_cast<size_t>(r.second) > size)
                r.second = static_cast<ssize_t>(size);  // a suffix longer than the clip
        // A first of -1 marks a suffix range, with second as its length; a second of -1 means up
        // to the end. For a clip of 1000 bytes, 900-2000 has become 900-999 by now, "-500" passes
        // as the last 500 bytes, and "1000-" is refused because it starts past the last byte.
        for (const auto &r : req.ranges) {
            const bool ok = r.first >= 0 ? static_cast<size_t>(r.first) < size &&
                                               (r.second < 0 || r.second >= r.first)
                                         : r.second > 0;
            if (!ok) {
                // With a 416 this header tells the client the real size, so it can ask again.
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return refuse(res, 416,
                              "the range is outside the clip (" + std::to_string(size) +
                                  " bytes)");
            }
        }
        res.set_content_provider(
            size, audio_type(format),
            [f](size_t offset, size_t length, httplib::DataSink &sink) {
                char buf[65536];
                // Sends at most 64 KiB per call; the server calls again with the next offset.
                // pread() takes the offset as an argument, so no file position has to be kept
                // between calls or ranges.
                const ssize_t n = pread(f->fd, buf, std::min(length, sizeof buf),
                                        static_cast<off_t>(offset));
                // Zero means that the file has become shorter than the size announced, so the
                // reply is broken off.
                if (n <= 0) return false;
                return sink.write(buf, static_cast<size_t>(n));
            },
            [f](bool) {});
    }

    // Serves the files built into the program. The name is only compared with the asset table and
    // never used as a path on disk.
    static void page(const httplib::Request &req, httplib::Response &res) {
        std::string name = req.matches[1];
        if (name.empty()) name = "index.html";
        // An unknown GET under /v1/ also lands here, and the client should read of a missing
        // endpoint, not of a missing file.
        if (req.path.compare(0, 4, "/v1/") == 0)
            return refuse(res, 404, "no such endpoint: " + req.method + " " + req.path);
        for (size_t i = 0; i < kWebAssetCount; i++) {
            if (name != kWebAssets[i].name) continue;
            res.set_header("Cache-Control", "no-cache");
            res.set_content(reinterpret_cast<const char *>(kWebAssets[i].data),
                            kWebAssets[i].size, content_type(name));
            return;
        }
        refuse(res, 404, "no such file: " + req.path);
    }

  public:
    // Used only for the text of the 429 reply; run_serve() sets it before requests are accepted.
    size_t queue_max = 0;

  private:
    serve::Service &svc_;
    const std::string token_;
    const std::string model_json_;
    // Event streams open now; events() adds to it and the end of the stream subtracts.
    std::atomic<int> streams_{0};
};

// The strcpy calls copy their value, which the temporary strings here need.
std::string model_json(const ModelHashes &h) {
    MutDoc doc;
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_strcpy(d, o, "dir", h.dir.c_str());
    yyjson_mut_val *v = yyjson_mut_obj_add_obj(d, o, "versions");
    yyjson_mut_obj_add_strcpy(d, v, "ovtune_tool", tool_version().c_str());
    yyjson_mut_obj_add_strcpy(d, v, "libovtune", ovtune_version());
    yyjson_mut_obj_add_strcpy(d, v, "onnxruntime", runtime_version().c_str());
    yyjson_mut_val *files = yyjson_mut_obj_add_obj(d, o, "sha256");
    // yyjson copies the hash but not the key. The file names belong to h, which outlives the
    // document.
    for (const auto &f : h.files)
        yyjson_mut_obj_add_strcpy(d, files, f.first.c_str(), f.second.c_str());
    // What the page offers; the list lives in output.cpp only.
    yyjson_mut_val *fmts = yyjson_mut_obj_add_arr(d, o, "formats");
    for (const Format &f : formats()) {
        // Formats that parse_request() would refuse are not offered.
        if (f.unwritable) continue;
        yyjson_mut_val *e = yyjson_mut_arr_add_obj(d, fmts);
        // These strings are not copied, so they have to stay valid until doc.write() below.
        yyjson_mut_obj_add_str(d, e, "name", f.name);
        yyjson_mut_obj_add_str(d, e, "ext", f.ext);
        yyjson_mut_obj_add_str(d, e, "what", f.what);
    }
    return doc.write(o, false);
}

void say(const std::string &text) { std::fprintf(stderr, "ovtune serve: %s\n", text.c_str()); }

}  // namespace

// Checks the options, blocks the signals, hashes and loads the models, opens the service, binds
// the port and then serves until a signal arrives. Nothing that starts threads may move above the
// blocking of the signals. Bad options throw UsageError; later failures are reported and return
// kFailed.
int run_serve(const ServeOptions &opt) {
    // The option wins over the environment variable.
    std::string token = opt.token;
    if (token.empty())
        if (const char *env = std::getenv("OVTUNE_TOKEN")) token = env;
    if (!is_loopback(opt.host) && token.empty() && !opt.insecure_public)
        throw UsageError{"refusing to listen on " + opt.host +
                         " without a token: anyone who can reach it could use it; give "
                         "--token TEXT (or set OVTUNE_TOKEN), or --insecure-public"};
    const std::string models_abs = models_dir(opt.models);
    const std::string data = opt.data.empty() ? default_data_dir() : opt.data;
    if (data.empty())
        throw UsageError{"no data directory: use --data DIR, or set XDG_DATA_HOME or HOME"};

    // Signals are taken by one thread with sigwait, so every thread started
    // from here on (the library's and the runtime's too) has them blocked.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    // Not a request to stop: the main thread sends it at the end to release the thread that waits
    // for signals.
    sigaddset(&sigs, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    // Writing to a connection the client has closed then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    serve::ServiceConfig cfg;
    cfg.data_dir = absolute_path(data);
    cfg.queue_max = static_cast<size_t>(opt.queue);
    std::string why;
    // The hashes go into cfg, from which both the service and the /v1/model reply take them.
    if (!hash_model_dir(models_abs, &cfg.models, &why)) {
        say("cannot hash the model directory " + models_abs + ": " + why);
        return kFailed;
    }
    if (ovtune_load(models_abs.c_str()) != 0) {
        say("cannot load the models in " + models_abs + ": " + ovtune_last_error());
        say("'ovtune check " + models_abs + "' lists every problem of the directory");
        return kFailed;
    }
    int status = kOk;
    {
        // The inner block makes sure that the server and the service are destroyed before
        // ovtune_unload() runs.
        serve::Service svc;
        if (!svc.open(cfg, &why)) {
            say("cannot use the data directory: " + why);
            ovtune_unload();
            return kFailed;
        }
        httplib::Server server;
        // The server takes ownership of the pool and deletes it.
        server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
        server.set_payload_max_length(kMaxBody);
        // In seconds. These limits return a thread to the pool when a client stops sending or
        // reading, or leaves its connection idle.
        server.set_read_timeout(10);
        server.set_write_timeout(10);
        server.set_keep_alive_timeout(5);
        Api api(svc, token, model_json(cfg.models));
        api.queue_max = cfg.queue_max;
        api.install(server);

        // cpp-httplib 0.11 listens with a backlog of 5, too few for a burst of
        // clients (the kernel then resets their connections): the socket is
        // noted here and listened on again, which only raises the backlog.
        int listen_fd = -1;
        // Setting own options replaces the library's, so its defaults are applied by hand. The
        // callback runs during the bind below, while listen_fd is in scope.
        server.set_socket_options([&listen_fd](socket_t sock) {
            httplib::default_socket_options(sock);
            listen_fd = sock;
        });
        // Port 0 asks the system for a free port; the number it gives is kept for the line printed
        // below. Both ways of binding end in -1 on failure.
        int port = opt.port;
        if (port == 0)
            port = server.bind_to_any_port(opt.host);
        else if (!server.bind_to_port(opt.host, port))
            port = -1;
        if (port < 0) {
            say("cannot listen on " + opt.host + " port " + std::to_string(opt.port) + ": " +
                std::strerror(errno));
            svc.stop("the service could not start");
            ovtune_unload();
            return kFailed;
        }
        // A failure is only reported: the socket is already listening with the smaller backlog.
        if (listen_fd >= 0 && ::listen(listen_fd, SOMAXCONN) != 0)
            say(std::string("cannot raise the listen backlog: ") + std::strerror(errno));
        // An IPv6 address needs brackets in a URL, so ::1 is printed as [::1]; without them its
        // colons would run into the port.
        const std::string host = opt.host.find(':') != std::string::npos ? "[" + opt.host + "]"
                                                                          : opt.host;
        say("models " + models_abs + ", data " + cfg.data_dir);
        std::printf("ovtune serve: listening on http://%s:%d/\n", host.c_str(), port);
        // Flushed at once, so that a program reading this through a pipe learns the address, above
        // all when the port was chosen by the system.
        std::fflush(stdout);

        // Comes after the bind, so a port that is taken ends the command before the service is
        // started.
        svc.start();
        std::atomic<bool> listening_done{false};
        std::thread signals([&] {
            int sig = 0;
            sigwait(&sigs, &sig);
            // The server has returned without a stop signal, so there is nothing to stop from
            // here.
            if (sig == SIGUSR1) return;
            say(std::string("stopping (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ")");
            svc.stop(std::string("the service stopped (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                     ")");
            // A stop before the server runs is lost; ask until it has returned.
            while (!listening_done) {
                server.stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // Blocks until the server is stopped or fails.
        if (!server.listen_after_bind()) status = kFailed;
        // Set before the join, because a thread that took SIGINT or SIGTERM repeats server.stop()
        // until it sees this.
        listening_done = true;
        // Wakes the thread if it is still in sigwait(). If it has already taken another signal,
        // this one stays blocked and has no effect.
        pthread_kill(signals.native_handle(), SIGUSR1);
        signals.join();
        // Also reached after a signal, when stop() has been called once already, so stop() has to
        // allow a second call.
        svc.stop("the service stopped");
    }
    ovtune_unload();
    return status;
}

}  // namespace ovcli
