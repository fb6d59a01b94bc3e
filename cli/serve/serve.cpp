// ovtune serve: the HTTP face of the job queue (serve_jobs.h). The request
// body's parsing; Gate, which Host, Origin and CORS origin a request may
// have; the routes' methods; Http, the handlers on libmicrohttpd (event
// streams and waits suspend their connections); the data directory's lock,
// the listening socket, and run_serve.
#include "clip.h"
#include "commands.h"
#include "json.h"
#include "manifest.h"
#include "output.h"
#include "serve_jobs.h"
#include "serve_workers.h"
#include "tokens.h"
#include "util.h"
#include "web_assets.h"

#include <ovtune.h>

#include <microhttpd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovcli {

namespace {

constexpr size_t kMaxBody = 16384;
// A body over the limit is read this far to be answered 413; a longer one
// closes the connection.
constexpr uint64_t kMaxDrained = 1 << 20;
constexpr int kMaxStreams = 64;
// The HTTP server's threads; no request holds one for longer than a job's
// record takes to write.
constexpr unsigned kThreads = 4;
constexpr unsigned kMaxConnections = 4096;
// One client address's share of the connections: more than a page and its
// event streams need, a small part of the whole.
constexpr unsigned kPerAddress = 128;
constexpr unsigned kIdleTimeout = 10;  // seconds
constexpr int kMaxListLimit = 100;
constexpr std::chrono::seconds kStreamQuiet{15};

std::string error_json(const std::string &message) {
    MutDoc doc;
    yyjson_mut_val *o = yyjson_mut_obj(doc.get());
    yyjson_mut_obj_add_strncpy(doc.get(), o, "error", message.data(), message.size());
    return doc.write(o, false);
}

std::string json_text_of(yyjson_val *v) {
    size_t len = 0;
    char *t = yyjson_val_write(v, 0, &len);
    std::string out = t ? std::string(t, len) : "";
    free(t);
    return out;
}

struct DocFree {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};

// A whole number in [lo, hi]; else false, with *is_int saying whether it was one at all.
bool whole_in(yyjson_val *v, long long lo, long long hi, long long *out, bool *is_int) {
    *is_int = yyjson_is_int(v);
    if (!*is_int) return false;
    if (yyjson_is_uint(v) && yyjson_get_uint(v) > static_cast<uint64_t>(LLONG_MAX)) return false;
    *out = yyjson_is_uint(v) ? static_cast<long long>(yyjson_get_uint(v)) : yyjson_get_sint(v);
    return *out >= lo && *out <= hi;
}

std::string quoted(yyjson_val *key) {
    MutDoc doc;
    return doc.write(yyjson_mut_strncpy(doc.get(), yyjson_get_str(key), yyjson_get_len(key)),
                     false);
}

// Calls take(name, key, value) for each field of a JSON object body, refusing
// a body that is not one and a key given twice; *field names the field that
// was refused, if one was.
template <typename Take>
bool each_field(const std::string &body, std::string *err, std::string *field, Take take) {
    yyjson_read_err e{};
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
    std::vector<std::string> seen;
    yyjson_val *key;
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    while ((key = yyjson_obj_iter_next(&it))) {
        const std::string name(yyjson_get_str(key), yyjson_get_len(key));
        *field = name;
        // yyjson keeps every copy of a key; which one counts would be a guess.
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            *err = "field " + quoted(key) + " is given twice";
            return false;
        }
        seen.push_back(name);
        if (!take(name, key, yyjson_obj_iter_get_val(key))) return false;
    }
    field->clear();
    return true;
}

// The fields a job is made of, under the name a request gives each.
enum class JobField { Prompt, Seconds, Seed };

bool take_job_field(JobField f, const std::string &name, yyjson_val *v, serve::JobRequest *out,
                    std::string *err) {
    const std::string q = "\"" + name + "\"";
    // A whole number in [lo, hi] into *to, or the message that names the field.
    auto whole_field = [&](long long lo, long long hi, int *to) {
        long long n = 0;
        bool is_int = false;
        if (!whole_in(v, lo, hi, &n, &is_int)) {
            *err = is_int ? q + " must be from " + std::to_string(lo) + " to " +
                                std::to_string(hi) + ", got " + json_text_of(v)
                          : q + " must be a whole number";
            return false;
        }
        *to = static_cast<int>(n);
        return true;
    };
    switch (f) {
    case JobField::Prompt:
        if (!yyjson_is_str(v)) {
            *err = q + " must be a string";
            return false;
        }
        out->prompt.assign(yyjson_get_str(v), yyjson_get_len(v));
        if (out->prompt.find('\0') != std::string::npos) {
            *err = q + " contains a NUL character";
            return false;
        }
        if (const std::string why = prompt_problem(out->prompt); !why.empty()) {
            *err = q + " " + why;
            return false;
        }
        return true;
    case JobField::Seconds:
        return whole_field(kMinSeconds, kMaxSeconds, &out->seconds);
    case JobField::Seed:
        return whole_field(INT_MIN, INT_MAX, &out->seed);
    }
    return false;
}

// A format the tool writes, by name; false with why (named as name) if not.
bool take_format(const std::string &name, yyjson_val *v, std::string *format, std::string *err,
                 const std::string &also = "") {
    if (!yyjson_is_str(v)) {
        *err = "\"" + name + "\" must be a string";
        return false;
    }
    format->assign(yyjson_get_str(v), yyjson_get_len(v));
    const Format *f = find_format(*format);
    if (f && !f->unwritable) return true;
    *err = "\"" + name + "\" must be one of " + also + format_names() + ", got " + quoted(v) +
           (f ? std::string(" (") + f->unwritable + ")" : "");
    return false;
}

bool parse_request(const std::string &body, serve::JobRequest *out, std::string *err) {
    static const std::pair<const char *, JobField> fields[] = {
        {"prompt", JobField::Prompt}, {"seconds", JobField::Seconds}, {"seed", JobField::Seed}};
    bool has_prompt = false, has_seed = false;
    std::string field;
    const bool ok = each_field(body, err, &field, [&](const std::string &name, yyjson_val *key,
                                                      yyjson_val *v) {
        if (name == "format") return take_format(name, v, &out->format, err);
        for (const auto &f : fields)
            if (name == f.first) {
                has_prompt |= f.second == JobField::Prompt;
                has_seed |= f.second == JobField::Seed;
                return take_job_field(f.second, name, v, out, err);
            }
        *err = "unknown field " + quoted(key);
        return false;
    });
    if (!ok) return false;
    if (!has_prompt) {
        *err = "\"prompt\" is required";
        return false;
    }
    if (!has_seed) out->seed = random_seed();
    return true;
}

// The body of POST /v1/audio/speech, as the OpenAI SDKs send it. pcm: the
// samples alone are asked for (the job makes wav16). field names the field
// an error is about.
bool parse_speech(const std::string &body, serve::JobRequest *out, bool *pcm, std::string *err,
                  std::string *field) {
    bool has_input = false, has_model = false, has_seed = false;
    out->format = find_format("mp3") && !find_format("mp3")->unwritable ? "mp3" : "wav";
    *pcm = false;
    const bool ok = each_field(body, err, field, [&](const std::string &name, yyjson_val *key,
                                                     yyjson_val *v) {
        if (name == "input") {
            has_input = true;
            return take_job_field(JobField::Prompt, name, v, out, err);
        }
        if (name == "seconds") return take_job_field(JobField::Seconds, name, v, out, err);
        if (name == "seed") {
            has_seed = true;
            return take_job_field(JobField::Seed, name, v, out, err);
        }
        if (name == "response_format") {
            *pcm = yyjson_equals_str(v, "pcm");
            if (*pcm) {
                out->format = "wav16";
                return true;
            }
            return take_format(name, v, &out->format, err, "pcm, ");
        }
        if (name == "model" || name == "voice" || name == "instructions") {
            has_model |= name == "model";
            if (yyjson_is_str(v)) return true;
            *err = "\"" + name + "\" must be a string";
            return false;
        }
        if (name == "speed") {
            if (yyjson_is_num(v)) return true;
            *err = "\"speed\" must be a number";
            return false;
        }
        if (name == "stream_format") {
            if (yyjson_equals_str(v, "audio")) return true;
            *err = "\"stream_format\" must be \"audio\" (the clip is sent whole, once made)";
            return false;
        }
        *err = "unknown field " + quoted(key);
        return false;
    });
    if (!ok) return false;
    for (const auto &[given, name] : {std::pair{has_model, "model"}, {has_input, "input"}})
        if (!given) {
            *field = name;
            *err = "\"" + std::string(name) + "\" is required";
            return false;
        }
    if (!has_seed) out->seed = random_seed();
    return true;
}

bool is_loopback(const std::string &host) {
    if (host == "localhost") return true;
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6;
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The media type of a Content-Type value, without its parameters, lower case.
std::string media_type(const std::string &value) {
    std::string t = value.substr(0, value.find(';'));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) i++;
    return lower(t.substr(i));
}

// Which requests may reach the service: the Host they name (a page of another
// site reaches 127.0.0.1 only under a name of its own, which is how DNS
// rebinding works), the Origin of the page that sends a change, and the one
// origin whose pages may read the answers.
class Gate {
  public:
    Gate(const std::string &listen_host, int port, const std::vector<std::string> &names,
         std::string cors_origin)
        : cors_(std::move(cors_origin)) {
        std::vector<std::string> all = {"127.0.0.1", "localhost", "[::1]"};
        for (const std::string &n : names) all.push_back(n);
        if (!is_loopback(listen_host)) {
            const bool any = listen_host == "0.0.0.0" || listen_host == "::";
            if (any)
                for (const std::string &a : interface_addresses()) all.push_back(a);
            else
                all.push_back(bracketed(listen_host));
        }
        const std::string p = ":" + std::to_string(port);
        for (const std::string &n : all) {
            const std::string name = lower(n);
            hosts_.push_back(name);
            // A name given with its port is taken as it is.
            if (!has_port(name)) hosts_.push_back(name + p);
        }
    }

    bool host_ok(const std::string &host) const {
        return std::find(hosts_.begin(), hosts_.end(), lower(host)) != hosts_.end();
    }
    // The service's own pages, or the one named with --cors-origin.
    bool origin_ok(const std::string &origin) const {
        if (!cors_.empty() && origin == cors_) return true;
        const std::string o = lower(origin);
        return o.compare(0, 7, "http://") == 0 && o.size() > 7 && host_ok(o.substr(7));
    }
    bool cors_for(const std::string &origin) const { return !cors_.empty() && origin == cors_; }
    bool has_cors() const { return !cors_.empty(); }
    std::string hosts_text() const {
        std::string out;
        for (const std::string &h : hosts_)
            if (has_port(h)) out += (out.empty() ? "" : ", ") + h;
        return out;
    }

  private:
    static std::string bracketed(const std::string &host) {
        return host.find(':') != std::string::npos && host[0] != '[' ? "[" + host + "]" : host;
    }
    static bool has_port(const std::string &name) {
        const size_t colon = name.rfind(':');
        return colon != std::string::npos &&
               (name[0] != '[' || name.find(']') < colon);
    }
    // A wildcard address answers on every interface, under each of their addresses.
    static std::vector<std::string> interface_addresses() {
        std::vector<std::string> out;
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0) return out;
        for (ifaddrs *i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr) continue;
            char buf[INET6_ADDRSTRLEN] = "";
            if (i->ifa_addr->sa_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, buf,
                          sizeof buf);
                out.push_back(buf);
            } else if (i->ifa_addr->sa_family == AF_INET6) {
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr,
                          buf, sizeof buf);
                out.push_back(std::string("[") + buf + "]");
            }
        }
        freeifaddrs(list);
        return out;
    }

    std::vector<std::string> hosts_;  // lower case, with and without the port
    const std::string cors_;
};

// The methods of each path of the API; another method gets 405 with Allow.
struct Route {
    const char *pattern;
    const char *allow;
};
const Route kRoutes[] = {
    {R"(/v1/clips)", "GET, POST"},
    {R"(/v1/clips/[^/]+)", "GET, DELETE"},
    {R"(/v1/clips/[^/]+/events)", "GET"},
    {R"(/v1/clips/[^/]+/audio)", "GET, HEAD"},
    {R"(/v1/health)", "GET"},
    {R"(/v1/model)", "GET"},
    {R"(/v1/audio/speech)", "POST"},
};

// The methods allowed on path; null for a path of no route.
const char *allowed_methods(const std::string &path) {
    static const std::vector<std::regex> patterns = [] {
        std::vector<std::regex> out;
        for (const Route &r : kRoutes) out.emplace_back(r.pattern);
        return out;
    }();
    for (size_t i = 0; i < patterns.size(); i++)
        if (std::regex_match(path, patterns[i])) return kRoutes[i].allow;
    if (path.compare(0, 4, "/v1/") == 0) return nullptr;
    return "GET, HEAD";
}

bool method_in(const std::string &m, const char *allow) {
    // HEAD is GET without the body, which MHD leaves out.
    const std::string method = m == "HEAD" ? "GET" : m;
    const std::string list = std::string(", ") + allow + ",";
    return list.find(", " + method + ",") != std::string::npos;
}

bool sha256_text(const std::string &text, unsigned char out[32]) {
    unsigned int len = 0;
    return EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr) == 1 &&
           len == 32;
}

// Compares digests so that the time taken says nothing about the token,
// not even its length.
bool token_matches(const std::string &given, const std::string &token) {
    unsigned char a[32], b[32];
    if (!sha256_text(given, a) || !sha256_text(token, b)) return false;
    return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

const char *audio_type(const std::string &format) {
    const Format *f = find_format(format);
    return f ? f->mime : "audio/wav";
}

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

std::string default_data_dir() {
    const char *xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return path_join(xdg, "ovtune");
    const char *home = std::getenv("HOME");
    if (home && *home) return path_join(home, ".local/share/ovtune");
    return "";
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// One answer: status, body and its type, and the headers beside them.
struct Reply {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    bool empty = false;  // 204: no body, no type

    void header(const std::string &name, const std::string &value) {
        headers.emplace_back(name, value);
    }
};

Reply json_reply(int status, const std::string &json) {
    Reply r;
    r.status = status;
    r.body = json;
    return r;
}

Reply refusal(int status, const std::string &message) {
    return json_reply(status, error_json(message));
}

std::string quote(const std::string &text) {
    MutDoc doc;
    return doc.write(yyjson_mut_strncpy(doc.get(), text.data(), text.size()), false);
}

std::string no_clip(const std::string &id) { return "no clip with id " + quote(id); }

// A request as it is being received: its fixed parts, the headers every
// answer gets, and its body so far.
struct Incoming {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> extra;  // CORS
    std::string body;
    uint64_t received = 0;   // bytes of body, kept or not
    bool answered = false;   // refused before its body was read
    bool openai = false;     // /v1/audio/speech: errors in the OpenAI shape
    std::string param;       // the field its error is about
    std::string waiting_id;  // the job it waits for
    bool pcm = false;        // the samples alone
};

// Connections whose handler or stream waits for a job to change; all of them
// are resumed at every change, and each looks again.
class Suspended {
  public:
    // From an MHD callback; false when the server is closing.
    bool suspend(MHD_Connection *c) {
        std::lock_guard<std::mutex> lock(mu_);
        if (closing_) return false;
        MHD_suspend_connection(c);
        conns_.push_back(c);
        return true;
    }
    void resume_all() {
        std::lock_guard<std::mutex> lock(mu_);
        for (MHD_Connection *c : conns_) MHD_resume_connection(c);
        conns_.clear();
    }
    // Before the daemon stops, which it must not do with a connection suspended.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            closing_ = true;
        }
        resume_all();
    }
  private:
    std::mutex mu_;
    std::vector<MHD_Connection *> conns_;
    bool closing_ = false;
};

const char *header_of(MHD_Connection *c, const char *name) {
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

std::string header_text(MHD_Connection *c, const char *name) {
    const char *v = header_of(c, name);
    return v ? v : "";
}

// The path's parts after /v1/clips/: id, and "", "events" or "audio"; false
// for another path.
bool clip_path_parts(const std::string &path, std::string *id, std::string *tail) {
    static const std::string prefix = "/v1/clips/";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string rest = path.substr(prefix.size());
    const size_t slash = rest.find('/');
    *id = rest.substr(0, slash);
    *tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
    return !id->empty() && tail->find('/') == std::string::npos;
}

// A single byte range of a file of size bytes: 0 none or not understood (the
// whole file is the answer), 1 the range [*first, *last], -1 unsatisfiable.
int byte_range(const char *header, uint64_t size, uint64_t *first, uint64_t *last) {
    if (!header) return 0;
    const std::string h = header;
    if (h.compare(0, 6, "bytes=") != 0 || h.find(',') != std::string::npos) return 0;
    const std::string range_text = h.substr(6);
    const size_t dash = range_text.find('-');
    if (dash == std::string::npos) return 0;
    const std::string a = range_text.substr(0, dash), b = range_text.substr(dash + 1);
    auto number = [](const std::string &t, uint64_t *out) {
        if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *out = std::stoull(t);
        return true;
    };
    uint64_t x = 0, y = 0;
    if (a.empty()) {  // the last y bytes
        if (!number(b, &y)) return 0;
        if (y == 0 || size == 0) return -1;
        *first = size - std::min(y, size);
        *last = size - 1;
        return 1;
    }
    if (!number(a, &x)) return 0;
    if (!b.empty() && (!number(b, &y) || y < x)) return 0;
    if (x >= size) return -1;
    *first = x;
    *last = b.empty() ? size - 1 : std::min(y, size - 1);
    return 1;
}

// The OpenAI SDKs read an error as {"error": {"message", "type", "param", "code"}}.
std::string openai_error(int status, const std::string &message, const std::string &param) {
    const char *type = status == 401   ? "authentication_error"
                       : status == 403 ? "permission_error"
                       : status == 404 ? "not_found_error"
                       : status == 429 ? "rate_limit_error"
                       : status >= 500 ? "server_error"
                                       : "invalid_request_error";
    MutDoc doc;
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *o = yyjson_mut_obj(d);
    yyjson_mut_val *e = yyjson_mut_obj_add_obj(d, o, "error");
    yyjson_mut_obj_add_strncpy(d, e, "message", message.data(), message.size());
    yyjson_mut_obj_add_str(d, e, "type", type);
    if (param.empty())
        yyjson_mut_obj_add_null(d, e, "param");
    else
        yyjson_mut_obj_add_strncpy(d, e, "param", param.data(), param.size());
    yyjson_mut_obj_add_null(d, e, "code");
    return doc.write(o, false);
}

// Where a WAV file's samples are: its data chunk's offset and length.
bool wav_data_chunk(const std::string &path, uint64_t *offset, uint64_t *length, std::string *why) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char head[4096];
    const ssize_t n = f.fd < 0 ? -1 : pread(f.fd, head, sizeof head, 0);
    if (n < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
        *why = n < 0 ? std::strerror(errno) : "not a WAV file";
        return false;
    }
    for (size_t pos = 12; pos + 8 <= static_cast<size_t>(n);) {
        const uint32_t size = head[pos + 4] | head[pos + 5] << 8 | head[pos + 6] << 16 |
                              static_cast<uint32_t>(head[pos + 7]) << 24;
        if (std::memcmp(head + pos, "data", 4) == 0) {
            *offset = pos + 8;
            *length = size;
            return true;
        }
        pos += 8 + size + (size & 1);
    }
    *why = "no data chunk in its first 4096 bytes";
    return false;
}

class Http {
  public:
    Http(serve::Service &svc, const Gate &gate, std::string token, std::string model_json,
         std::unique_ptr<PromptTokens> tokens, size_t queue_max)
        : svc_(svc), gate_(gate), token_(std::move(token)), model_json_(std::move(model_json)),
          tokens_(std::move(tokens)), queue_max_(queue_max) {}

    // MHD's access handler: called first with the headers, then with each
    // piece of the body, then once with none, when the answer is due.
    MHD_Result handle(MHD_Connection *c, const char *url, const char *method,
                      const char *upload, size_t *upload_size, void **state) {
        auto *in = static_cast<Incoming *>(*state);
        if (!in) {
            in = new Incoming;
            *state = in;
            in->method = method;
            in->path = url;
            in->openai = in->path == "/v1/audio/speech";
            Reply r;
            // A refused request is answered before its body is read; MHD
            // then closes the connection, so that the body is never taken
            // for another request.
            if (!admit(c, in, &r)) {
                in->answered = true;
                return send(c, in, r);
            }
            const char *length = header_of(c, "Content-Length");
            if (length && std::strtoull(length, nullptr, 10) > kMaxBody) {
                in->answered = true;
                return send(c, in, too_big());
            }
            return MHD_YES;
        }
        if (*upload_size) {
            // Counted as it arrives, chunked or not. MHD answers only once
            // the body is in: a little more is read and dropped for a 413,
            // beyond that the connection is closed.
            in->received += *upload_size;
            if (in->received <= kMaxBody)
                in->body.append(upload, *upload_size);
            else if (in->received > kMaxDrained)
                return MHD_NO;
            *upload_size = 0;
            return MHD_YES;
        }
        if (in->answered) return MHD_YES;
        if (in->received > kMaxBody) return send(c, in, too_big());
        if (!in->waiting_id.empty()) return speech_wait(c, in);
        return dispatch(c, in);
    }

    static void completed(void *, MHD_Connection *, void **state, MHD_RequestTerminationCode) {
        delete static_cast<Incoming *>(*state);
        *state = nullptr;
    }

    Suspended &suspended() { return suspended_; }

  private:
    static Reply too_big() {
        return refusal(413, "the body is over " + std::to_string(kMaxBody) + " bytes");
    }

    MHD_Result send(MHD_Connection *c, const Incoming *in, Reply r) {
        if (in->openai && r.status >= 400) {
            JsonDoc d(r.body);
            if (const char *m = json_str(d.root(), "error")) r.body = openai_error(r.status, m, in->param);
        }
        MHD_Response *res = MHD_create_response_from_buffer(r.body.size(),
                                                            const_cast<char *>(r.body.data()),
                                                            MHD_RESPMEM_MUST_COPY);
        if (!res) return MHD_NO;
        if (!r.empty) MHD_add_response_header(res, "Content-Type", r.type.c_str());
        for (const auto &h : in->extra) MHD_add_response_header(res, h.first.c_str(), h.second.c_str());
        for (const auto &h : r.headers) MHD_add_response_header(res, h.first.c_str(), h.second.c_str());
        const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), res);
        MHD_destroy_response(res);
        return ok;
    }

    // Everything a request must pass before its handler: its Host, its
    // Origin, its method, its token and the type of its body.
    bool admit(MHD_Connection *c, Incoming *in, Reply *r) {
        const char *host = header_of(c, "Host");
        if (!host || !gate_.host_ok(host)) {
            *r = refusal(host ? 421 : 400,
                         (host ? "the Host header " + quote(host) + " is"
                               : std::string("a request without a Host header is")) +
                             " not for this service (it answers to " + gate_.hosts_text() +
                             "; --allow-host NAME adds a name)");
            return false;
        }
        const char *origin_h = header_of(c, "Origin");
        const std::string origin = origin_h ? origin_h : "";
        const bool cors = gate_.cors_for(origin);
        if (cors) {
            in->extra.emplace_back("Access-Control-Allow-Origin", origin);
            in->extra.emplace_back("Access-Control-Expose-Headers",
                                   "Location, Retry-After, Content-Disposition, Content-Range");
        }
        if (gate_.has_cors()) in->extra.emplace_back("Vary", "Origin");
        const char *allow = allowed_methods(in->path);
        if (in->method == "OPTIONS") {
            if (origin_h && !cors) {
                *r = refusal(403, "the Origin header " + quote(origin) +
                                      " may not use this service (--cors-origin names the one "
                                      "that may)");
                return false;
            }
            if (!allow) {
                *r = refusal(404, "no such endpoint: OPTIONS " + in->path);
                return false;
            }
            r->status = 204;
            r->empty = true;
            r->header("Allow", std::string(allow) + ", OPTIONS");
            if (cors) {
                r->header("Access-Control-Allow-Methods", allow);
                r->header("Access-Control-Allow-Headers", "Authorization, Content-Type, Range");
                r->header("Access-Control-Max-Age", "600");
            }
            return false;
        }
        const bool changes = in->method == "POST" || in->method == "DELETE";
        if (changes && origin_h && !gate_.origin_ok(origin)) {
            *r = refusal(403, "the Origin header " + quote(origin) +
                                  " is not this service's own: pages of other sites may not "
                                  "change anything here");
            return false;
        }
        if (allow && !method_in(in->method, allow)) {
            *r = refusal(405, in->method + " is not allowed on " + in->path + " (only " + allow + ")");
            r->header("Allow", allow);
            return false;
        }
        if (!allow) {
            *r = refusal(404, "no such endpoint: " + in->method + " " + in->path);
            return false;
        }
        if (!authorized(c, in->path)) {
            *r = refusal(401, "missing or wrong bearer token (Authorization: Bearer ...)");
            r->header("WWW-Authenticate", "Bearer");
            return false;
        }
        if (in->method == "POST" && media_type(header_text(c, "Content-Type")) != "application/json") {
            const char *type = header_of(c, "Content-Type");
            *r = refusal(415, "the body must be JSON, sent with Content-Type: application/json" +
                                  (type ? " (not " + quote(type) + ")" : std::string()));
            return false;
        }
        return true;
    }

    bool authorized(MHD_Connection *c, const std::string &path) const {
        if (token_.empty() || path.compare(0, 4, "/v1/") != 0) return true;
        const std::string auth = header_text(c, "Authorization");
        if (auth.compare(0, 7, "Bearer ") == 0 && token_matches(auth.substr(7), token_))
            return true;
        // A browser's EventSource cannot send headers.
        const char *given = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
        return given && path.size() > 7 && path.compare(path.size() - 7, 7, "/events") == 0 &&
               token_matches(given, token_);
    }

    MHD_Result dispatch(MHD_Connection *c, Incoming *in) {
        const std::string &p = in->path;
        const std::string &m = in->method;
        std::string id, tail;
        if (p == "/v1/clips") return send(c, in, m == "POST" ? post(in->body) : list(c));
        if (p == "/v1/audio/speech") return speech(c, in);
        if (p == "/v1/health") return send(c, in, json_reply(200, svc_.health()));
        if (p == "/v1/model") return send(c, in, json_reply(200, model_json_));
        if (clip_path_parts(p, &id, &tail)) {
            if (tail == "events") return events(c, in, id);
            if (tail == "audio") return audio(c, in, id);
            return send(c, in, m == "DELETE" ? del(id) : get(id));
        }
        return send(c, in, page(p));
    }

    Reply post(const std::string &body) {
        serve::JobRequest job;
        std::string err, json, id;
        if (!parse_request(body, &job, &err)) return refusal(400, err);
        return submit(job, &id);
    }

    // Queues a checked request; 202 with the job, or the refusal.
    Reply submit(const serve::JobRequest &job, std::string *id) {
        // As the tool checks it, before the job waits in the queue for nothing.
        if (tokens_)
            if (const std::string why = tokens_->too_long(job.prompt); !why.empty())
                return refusal(400, why);
        std::string json, err;
        int retry = 1;
        Reply r;
        switch (svc_.submit(job, &json, id, &retry, &err)) {
        case serve::Service::Submitted::Ok:
            r = json_reply(202, json);
            r.header("Location", "/v1/clips/" + *id);
            return r;
        case serve::Service::Submitted::Unrecorded:
            return refusal(507, "the job could not be recorded, so it was not accepted: " + err);
        case serve::Service::Submitted::Full:
            r = refusal(429, "the queue is full (" + std::to_string(queue_max_) +
                                 " jobs waiting); retry later");
            r.header("Retry-After", std::to_string(retry));
            return r;
        case serve::Service::Submitted::Stopping: break;
        }
        r = refusal(503, "the service is stopping");
        r.header("Retry-After", "5");
        return r;
    }

    Reply get(const std::string &id) {
        std::string json;
        if (!svc_.describe(id, &json, nullptr, nullptr)) return refusal(404, no_clip(id));
        return json_reply(200, json);
    }

    // A job that has not ended is cancelled; one that has is removed.
    Reply del(const std::string &id) {
        std::string json, err;
        switch (svc_.cancel_or_remove(id, &json, &err)) {
        case serve::Service::Removal::Unknown: return refusal(404, no_clip(id));
        case serve::Service::Removal::Cancelling: return json_reply(200, json);
        case serve::Service::Removal::Removed: break;
        case serve::Service::Removal::Failed:
            return refusal(500, "cannot remove clip " + id + ": " + err);
        }
        Reply r;
        r.status = 204;
        r.empty = true;
        return r;
    }

    Reply list(MHD_Connection *c) {
        long long limit = 20;
        const char *l = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "limit");
        if (l && !parse_whole(l, false, 1, kMaxListLimit, &limit))
            return refusal(400, "\"limit\" must be a whole number from 1 to " +
                                    std::to_string(kMaxListLimit));
        const char *b = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "before");
        const std::string before = b ? b : "";
        bool before_ok = true;
        std::string json = svc_.list(static_cast<size_t>(limit), before, &before_ok);
        if (!before_ok) return refusal(400, no_clip(before) + " (before)");
        return json_reply(200, json);
    }

    // An event stream of one job: the callback writes what changed since it
    // last wrote, and otherwise suspends its connection until the next change.
    struct Stream {
        Http *http = nullptr;
        MHD_Connection *conn = nullptr;
        std::string id;
        bool sent = false, ended = false;
        uint64_t seen = 0;
        std::string out;  // written, not yet taken by MHD
        size_t out_pos = 0;
        std::chrono::steady_clock::time_point last_write;
    };

    static ssize_t stream_more(void *cls, uint64_t, char *buf, size_t max) {
        auto *st = static_cast<Stream *>(cls);
        Http &h = *st->http;
        if (st->out_pos == st->out.size()) {
            st->out.clear();
            st->out_pos = 0;
            if (st->ended) return MHD_CONTENT_READER_END_OF_STREAM;
            std::string json;
            uint64_t version = 0;
            bool final = false;
            if (!h.svc_.describe(st->id, &json, &version, &final))
                return MHD_CONTENT_READER_END_OF_STREAM;  // removed
            const auto now = std::chrono::steady_clock::now();
            if (!st->sent || version != st->seen) {
                st->out = "event: state\ndata: " + json + "\n\n";
                st->sent = true;
                st->seen = version;
                st->ended = final;
            } else if (now - st->last_write > kStreamQuiet) {
                // Only a write finds out that the client has gone.
                st->out = ": still waiting\n\n";
            } else if (!h.suspended_.suspend(st->conn)) {
                return MHD_CONTENT_READER_END_OF_STREAM;
            } else {
                return 0;
            }
            st->last_write = now;
        }
        const size_t n = std::min(max, st->out.size() - st->out_pos);
        std::memcpy(buf, st->out.data() + st->out_pos, n);
        st->out_pos += n;
        return static_cast<ssize_t>(n);
    }

    static void stream_done(void *cls) {
        auto *st = static_cast<Stream *>(cls);
        st->http->streams_--;
        delete st;
    }

    MHD_Result events(MHD_Connection *c, Incoming *in, const std::string &id) {
        std::string json;
        if (!svc_.describe(id, &json, nullptr, nullptr)) return send(c, in, refusal(404, no_clip(id)));
        if (streams_.fetch_add(1) >= kMaxStreams) {
            streams_--;
            Reply r = refusal(503, "too many event streams open (" + std::to_string(kMaxStreams) + ")");
            r.header("Retry-After", "1");
            return send(c, in, r);
        }
        auto *st = new Stream;
        st->http = this;
        st->conn = c;
        st->id = id;
        MHD_Response *res =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, stream_more, st, stream_done);
        if (!res) {
            stream_done(st);
            return MHD_NO;
        }
        MHD_add_response_header(res, "Content-Type", "text/event-stream");
        MHD_add_response_header(res, "Cache-Control", "no-cache");
        for (const auto &h : in->extra) MHD_add_response_header(res, h.first.c_str(), h.second.c_str());
        const MHD_Result ok = MHD_queue_response(c, 200, res);
        MHD_destroy_response(res);
        return ok;
    }

    MHD_Result audio(MHD_Connection *c, Incoming *in, const std::string &id) {
        std::string path, state, format, download;
        if (!svc_.clip_path(id, &path, &state, &format, &download)) {
            if (state.empty()) return send(c, in, refusal(404, no_clip(id)));
            return send(c, in, refusal(409, "clip " + id + " is " + state + ", not done"));
        }
        return send_file(c, in, path, audio_type(format), download);
    }

    // The file, or the bytes [part_offset, part_offset + part_length) of it
    // as a file of their own (part_length 0: the whole file).
    MHD_Result send_file(MHD_Connection *c, Incoming *in, const std::string &path,
                         const char *type, const std::string &download,
                         uint64_t part_offset = 0, uint64_t part_length = 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            const std::string why = std::strerror(errno);
            if (fd >= 0) close(fd);
            return send(c, in, refusal(500, "cannot open " + path + ": " + why));
        }
        const uint64_t size = part_length ? part_length : static_cast<uint64_t>(st.st_size);
        uint64_t first = 0, last = size ? size - 1 : 0;
        const int range = byte_range(header_of(c, "Range"), size, &first, &last);
        if (range < 0) {
            close(fd);
            Reply r = refusal(416, "the range is outside the clip (" + std::to_string(size) + " bytes)");
            r.header("Content-Range", "bytes */" + std::to_string(size));
            return send(c, in, r);
        }
        const uint64_t length = range ? last - first + 1 : size;
        // MHD closes the file with the response.
        MHD_Response *res = MHD_create_response_from_fd_at_offset64(
            length, fd, static_cast<int64_t>(part_offset + first));
        if (!res) {
            close(fd);
            return MHD_NO;
        }
        MHD_add_response_header(res, "Content-Type", type);
        MHD_add_response_header(res, "Accept-Ranges", "bytes");
        MHD_add_response_header(res, "Content-Disposition",
                                ("attachment; filename=\"" + download + "\"").c_str());
        if (range)
            MHD_add_response_header(res, "Content-Range",
                                    ("bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                     "/" + std::to_string(size)).c_str());
        for (const auto &h : in->extra) MHD_add_response_header(res, h.first.c_str(), h.second.c_str());
        const MHD_Result ok = MHD_queue_response(c, range ? 206 : 200, res);
        MHD_destroy_response(res);
        return ok;
    }

    MHD_Result speech(MHD_Connection *c, Incoming *in);
    MHD_Result speech_wait(MHD_Connection *c, Incoming *in);

    static Reply page(const std::string &path) {
        std::string name = path.substr(1);
        if (name.empty()) name = "index.html";
        for (size_t i = 0; i < kWebAssetCount; i++) {
            if (name != kWebAssets[i].name) continue;
            Reply r;
            r.body.assign(reinterpret_cast<const char *>(kWebAssets[i].data), kWebAssets[i].size);
            r.type = content_type(name);
            r.header("Cache-Control", "no-cache");
            return r;
        }
        return refusal(404, "no such file: " + path);
    }

    serve::Service &svc_;
    const Gate &gate_;
    const std::string token_;
    const std::string model_json_;
    const std::unique_ptr<PromptTokens> tokens_;  // null when the vocabulary cannot be read
    const size_t queue_max_;
    std::atomic<int> streams_{0};
    Suspended suspended_;
};

// The job goes through the queue as any other; the answer is its clip, sent
// once made, the connection suspended meanwhile.
MHD_Result Http::speech(MHD_Connection *c, Incoming *in) {
    serve::JobRequest job;
    std::string err, id;
    bool pcm = false;
    if (!parse_speech(in->body, &job, &pcm, &err, &in->param))
        return send(c, in, refusal(400, err));
    in->param = "input";  // what the token check is about
    const Reply r = submit(job, &id);
    if (r.status != 202) return send(c, in, r);
    in->param.clear();
    in->waiting_id = id;
    in->pcm = pcm;
    return speech_wait(c, in);
}

MHD_Result Http::speech_wait(MHD_Connection *c, Incoming *in) {
    const std::string &id = in->waiting_id;
    std::string path, state, format, download;
    if (svc_.clip_path(id, &path, &state, &format, &download)) {
        if (!in->pcm) return send_file(c, in, path, audio_type(format), download);
        uint64_t offset = 0, length = 0;
        std::string why;
        if (!wav_data_chunk(path, &offset, &length, &why))
            return send(c, in, refusal(500, "cannot read the samples of " + path + ": " + why));
        return send_file(c, in, path, "audio/L16; rate=44100; channels=2",
                         download.substr(0, download.rfind('.')) + ".pcm", offset, length);
    }
    if (state == "queued" || state == "running") {
        if (suspended_.suspend(c)) return MHD_YES;
        return send(c, in, refusal(503, "the service is stopping"));
    }
    if (state.empty())
        return send(c, in, refusal(500, "clip " + id + " was removed before it could be sent"));
    std::string json, error;
    if (svc_.describe(id, &json, nullptr, nullptr)) {
        JsonDoc d(json);
        if (const char *e = json_str(d.root(), "error")) error = e;
    }
    return send(c, in, refusal(500, "clip " + id + " was not made: it is " + state +
                                        (error.empty() ? "" : " (" + error + ")")));
}

MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method,
                      const char *, const char *upload, size_t *upload_size, void **state) {
    return static_cast<Http *>(cls)->handle(c, url, method, upload, upload_size, state);
}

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
    for (const auto &f : h.files)
        yyjson_mut_obj_add_strcpy(d, files, f.first.c_str(), f.second.c_str());
    // What the page offers; the list lives in output.cpp only.
    yyjson_mut_val *fmts = yyjson_mut_obj_add_arr(d, o, "formats");
    for (const Format &f : formats()) {
        if (f.unwritable) continue;
        yyjson_mut_val *e = yyjson_mut_arr_add_obj(d, fmts);
        yyjson_mut_obj_add_str(d, e, "name", f.name);
        yyjson_mut_obj_add_str(d, e, "ext", f.ext);
        yyjson_mut_obj_add_str(d, e, "mime", f.mime);
        yyjson_mut_obj_add_str(d, e, "what", f.what);
    }
    // What a request may ask for, which the page checks before it asks.
    yyjson_mut_val *limits = yyjson_mut_obj_add_obj(d, o, "limits");
    yyjson_mut_obj_add_int(d, limits, "min_seconds", kMinSeconds);
    yyjson_mut_obj_add_int(d, limits, "max_seconds", kMaxSeconds);
    yyjson_mut_obj_add_uint(d, limits, "max_prompt_bytes", kMaxPromptBytes);
    yyjson_mut_obj_add_int(d, limits, "max_prompt_tokens", max_prompt_tokens());
    return doc.write(o, false);
}

void say(const std::string &text) { std::fprintf(stderr, "ovtune serve: %s\n", text.c_str()); }

// One service per data directory: a second one would fail the first one's
// jobs as left over and empty its scratch directories. The lock is the
// file's, held until the process ends; the file names the holder.
// kOk, kUsage when another service holds it, kFailed when it cannot be used.
int lock_data_dir(const std::string &dir, Fd *lock, std::string *why) {
    if (!ensure_writable_dir(dir, why)) {
        *why = dir + ": " + *why;
        return kFailed;
    }
    const std::string path = dir + "/lock";
    lock->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock->fd < 0) {
        *why = "cannot open " + path + ": " + std::strerror(errno);
        return kFailed;
    }
    if (flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        char buf[32] = "";
        const ssize_t n = pread(lock->fd, buf, sizeof buf - 1, 0);
        const std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
        *why = e == EWOULDBLOCK
                   ? "the data directory " + dir + " is in use by another ovtune serve (PID " +
                         (pid.empty() ? "unknown" : pid) + "); give each service its own --data"
                   : "cannot lock " + path + ": " + std::strerror(e);
        return e == EWOULDBLOCK ? kUsage : kFailed;
    }
    const std::string pid = std::to_string(getpid());
    if (ftruncate(lock->fd, 0) != 0 ||
        pwrite(lock->fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        say("cannot write the PID into " + path + ": " + std::strerror(errno));
    return kOk;
}

// A listening socket of its own, without SO_REUSEPORT: with it a second
// service would bind the same port and take half of the connections.
int listen_on(const std::string &host, int port, Fd *out, int *family, std::string *why) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (gai != 0) {
        *why = std::string("cannot resolve the address: ") + gai_strerror(gai);
        return -1;
    }
    int err = EADDRNOTAVAIL;
    for (addrinfo *a = found; a; a = a->ai_next) {
        Fd s;
        s.fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s.fd < 0) {
            err = errno;
            continue;
        }
        int yes = 1;
        setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (a->ai_family == AF_INET6) setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        if (bind(s.fd, a->ai_addr, a->ai_addrlen) != 0 || listen(s.fd, SOMAXCONN) != 0) {
            err = errno;
            continue;
        }
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        getsockname(s.fd, reinterpret_cast<sockaddr *>(&ss), &len);
        *family = a->ai_family;
        freeaddrinfo(found);
        std::swap(out->fd, s.fd);
        return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }
    freeaddrinfo(found);
    *why = err == EADDRINUSE ? "address already in use" : std::strerror(err);
    return -1;
}

// libmicrohttpd, event-driven: a connection costs a socket and some memory,
// not a thread, so slow or idle clients cannot take the service's threads;
// each client address has a bounded share of the connections, and a
// connection silent for kIdleTimeout seconds is closed.
MHD_Daemon *start_daemon(Http &http, int listen_fd, int family, std::string *why) {
    // Every connection is a descriptor: as many as the hard limit allows.
    rlimit fds{};
    unsigned limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &fds) == 0) {
        fds.rlim_cur = fds.rlim_max;
        setrlimit(RLIMIT_NOFILE, &fds);
        getrlimit(RLIMIT_NOFILE, &fds);
        limit = static_cast<unsigned>(std::min<rlim_t>(fds.rlim_cur, kMaxConnections + 64)) - 64;
    }
    // No MHD_USE_ERROR_LOG: a client could fill the log with its refused connections.
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    if (family == AF_INET6) flags |= MHD_USE_IPv6;
    MHD_Daemon *d = MHD_start_daemon(
        flags, 0, nullptr, nullptr, on_request, &http,
        MHD_OPTION_LISTEN_SOCKET, listen_fd,
        MHD_OPTION_THREAD_POOL_SIZE, kThreads,
        MHD_OPTION_CONNECTION_LIMIT, limit,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeout,
        MHD_OPTION_NOTIFY_COMPLETED, &Http::completed, nullptr,
        MHD_OPTION_END);
    if (!d) *why = std::strerror(errno ? errno : EINVAL);
    return d;
}

// Bytes from a size such as 2G, 500M, 64K or 1048576; false when it is not one.
bool parse_size(const std::string &text, uint64_t *out) {
    size_t i = 0;
    uint64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (n > (UINT64_MAX - 9) / 10) return false;
        n = n * 10 + static_cast<uint64_t>(text[i++] - '0');
    }
    if (i == 0) return false;
    const std::string unit = lower(text.substr(i));
    int shift = 0;
    if (unit == "k" || unit == "kb" || unit == "kib") shift = 10;
    else if (unit == "m" || unit == "mb" || unit == "mib") shift = 20;
    else if (unit == "g" || unit == "gb" || unit == "gib") shift = 30;
    else if (unit == "t" || unit == "tb" || unit == "tib") shift = 40;
    else if (!unit.empty() && unit != "b") return false;
    if (shift && n > (UINT64_MAX >> shift)) return false;
    *out = n << shift;
    return true;
}

}  // namespace

namespace {

// The options the service cannot start with, refused before anything is
// touched; the token, from --token or OVTUNE_TOKEN; --max-disk in bytes.
void check_serve_options(const ServeOptions &opt, std::string *token, uint64_t *max_disk) {
    *token = opt.token;
    if (token->empty())
        if (const char *env = std::getenv("OVTUNE_TOKEN")) *token = env;
    if (!is_loopback(opt.host) && token->empty() && !opt.insecure_public)
        throw UsageError{"refusing to listen on " + opt.host +
                         " without a token: anyone who can reach it could use it; give "
                         "--token TEXT (or set OVTUNE_TOKEN), or --insecure-public"};
    if (!parse_size(opt.max_disk, max_disk))
        throw UsageError{"--max-disk expects a size such as 2G, 500M or 0 (no limit), got '" +
                         opt.max_disk + "'"};
    if (!opt.cors_origin.empty() &&
        (opt.cors_origin.find("://") == std::string::npos || opt.cors_origin.back() == '/'))
        throw UsageError{"--cors-origin expects an origin such as https://app.example "
                         "(scheme and host, no path), got '" + opt.cors_origin + "'"};
}

// One worker is this process; more are processes of their own, and this
// one loads nothing. False once said why.
bool start_engines(const std::string &models_abs, int workers,
                   std::vector<std::unique_ptr<serve::Engine>> *engines) {
    std::string why, note;
    if (workers != 1) {
        serve::WorkerStart how;
        how.log = [](const std::string &text) {
            std::fprintf(stderr, "ovtune serve: %s\n", text.c_str());
        };
        if (!serve::start_workers(models_abs, static_cast<size_t>(workers), how, engines, &why,
                                  &note)) {
            say("cannot start the workers: " + why);
            say("'ovtune check " + models_abs + "' lists every problem of the directory");
            return false;
        }
        if (!note.empty()) say(note);
        return true;
    }
    if (ovtune_load(models_abs.c_str()) == 0) return true;
    say("cannot load the models in " + models_abs + ": " + ovtune_last_error());
    say("'ovtune check " + models_abs + "' lists every problem of the directory");
    return false;
}

// Serves until SIGINT or SIGTERM arrives in sigs; kOk, or kFailed when the
// data directory or the HTTP server cannot be used.
int serve_until_signal(const serve::ServiceConfig &cfg, const Gate &gate, const std::string &token,
                       std::unique_ptr<PromptTokens> tokens,
                       std::vector<std::unique_ptr<serve::Engine>> engines, Fd *listener,
                       int family, const std::string &where, const sigset_t &sigs) {
    std::string why;
    serve::Service svc;
    if (!svc.open(cfg, &why)) {
        say("cannot use the data directory: " + why);
        return kFailed;
    }
    Http http(svc, gate, token, model_json(cfg.models), std::move(tokens), cfg.queue_max);
    MHD_Daemon *daemon = start_daemon(http, listener->fd, family, &why);
    if (!daemon) {
        say("cannot start the HTTP server: " + why);
        svc.stop("the service could not start");
        return kFailed;
    }
    listener->fd = -1;  // the daemon's now
    // Before the address is told, so that the first health check sees the workers.
    svc.start(std::move(engines));
    say("models " + cfg.models.dir + ", data " + cfg.data_dir);
    std::printf("ovtune serve: listening on http://%s/\n", where.c_str());
    std::fflush(stdout);

    // Every change of a job resumes the connections waiting for one.
    std::atomic<bool> done{false};
    std::thread resumer([&] {
        uint64_t seen = 0;
        while (!done) {
            seen = svc.wait_any_change(seen, std::chrono::seconds(1));
            http.suspended().resume_all();
        }
    });
    int sig = 0;
    sigwait(&sigs, &sig);
    const char *name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    say(std::string("stopping (") + name + ")");
    svc.stop(std::string("the service stopped (") + name + ")");
    done = true;
    resumer.join();
    http.suspended().close();
    MHD_stop_daemon(daemon);
    return kOk;
}

}  // namespace

int run_serve(const ServeOptions &opt) {
    std::string token;
    uint64_t max_disk = 0;
    check_serve_options(opt, &token, &max_disk);
    const int workers = serve::workers_for_cpus("--workers", opt.workers,
                                                serve::usable_cpus().size(), "this service");
    const std::string models_abs = models_dir(opt.models);
    // Before the data directory is made or locked: a service that cannot
    // start leaves nothing behind.
    if (const std::string missing = missing_model_file(models_abs); !missing.empty()) {
        say("cannot load the models in " + models_abs + ": " + missing);
        return kFailed;
    }
    const std::string data = opt.data.empty() ? default_data_dir() : opt.data;
    if (data.empty())
        throw UsageError{"no data directory: use --data DIR, or set XDG_DATA_HOME or HOME"};

    // Signals are taken by this thread with sigwait, so every thread started
    // from here on (the library's and the runtime's too) has them blocked.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    serve::ServiceConfig cfg;
    cfg.data_dir = absolute_path(data);
    cfg.queue_max = static_cast<size_t>(opt.queue);
    cfg.keep = static_cast<size_t>(opt.keep);
    cfg.max_bytes = max_disk;
    std::string why;
    Fd lock;
    if (const int locked = lock_data_dir(cfg.data_dir, &lock, &why); locked != kOk) {
        say(why);
        return locked;
    }

    // Bound before the models load, so that a busy port is said at once.
    const std::string host = opt.host.find(':') != std::string::npos ? "[" + opt.host + "]"
                                                                      : opt.host;
    Fd listener;
    int family = AF_INET;
    const int port = listen_on(opt.host, opt.port, &listener, &family, &why);
    if (port < 0) {
        say(host + ":" + std::to_string(opt.port) + ": " + why);
        return why == "address already in use" ? kUsage : kFailed;
    }
    const Gate gate(opt.host, port, opt.allow_hosts, opt.cors_origin);

    if (!hash_model_dir(models_abs, &cfg.models, &why)) {
        say("cannot hash the model directory " + models_abs + ": " + why);
        return kFailed;
    }
    // The vocabulary the tool checks prompts with; one that cannot be read
    // is for the load to report.
    std::unique_ptr<PromptTokens> tokens = PromptTokens::load(models_abs, &why);
    std::vector<std::unique_ptr<serve::Engine>> engines;
    if (!start_engines(models_abs, workers, &engines)) return kFailed;
    const int status = serve_until_signal(cfg, gate, token, std::move(tokens), std::move(engines),
                                          &listener, family, host + ":" + std::to_string(port),
                                          sigs);
    ovtune_unload();
    return status;
}

}  // namespace ovcli
