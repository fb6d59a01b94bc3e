// Small helpers shared by the commands (util.h).
//
//   versions      tool_version, library_mismatch, runtime_version, doc_path
//   stdout        flush_stdout, note_stdout_flush
//   paths         absolute_path, path_join, dir_name, temp_dir, normal_path, name_fits,
//                 is_directory, exists, ensure_writable_dir, dir_writable_ahead
//   files         missing_model_file, sha256_file, sha256_text, read_text_file,
//                 write_text_file, sync_file
//   text          parse_whole, join_words, format_duration, milliseconds
#include "util.h"

#include <onnxruntime_c_api.h>
#include <ovtune.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ovcli {

// The header's, as this tool was built; the library's may differ at run time.
std::string tool_version() { return OVTUNE_VERSION_STRING; }

std::string library_mismatch() {
    const char *runs = ovtune_version();
    if (std::strcmp(runs, OVTUNE_VERSION_STRING) == 0) return "";
    // The version's text lies in the library's own file, wherever it came from.
    Dl_info info;
    const bool found = dladdr(runs, &info) != 0 && info.dli_fname && *info.dli_fname;
    return "this tool was built for libovtune " + tool_version() + ", but it runs on libovtune " +
           runs + (found ? std::string(" (") + info.dli_fname + ")" : std::string()) +
           ", whose texts and limits may differ; install the tool and the library together";
}

std::string doc_path(const std::string &name) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        const std::string installed =
            path_join(path_join(dir_name(exe), OVTUNE_DOCS_FROM_BIN), name);
        if (exists(installed)) return normal_path(installed);
    }
    return path_join(OVTUNE_SOURCE_DOCS, name);
}

std::string runtime_version() {
    const OrtApiBase *base = OrtGetApiBase();
    const char *v = base ? base->GetVersionString() : nullptr;
    return v ? v : "";
}

bool parse_whole(const std::string &text, bool sign_ok, long long lo, long long hi,
                 long long *out) {
    size_t i = 0;
    bool negative = false;
    if (sign_ok && i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    // Far beyond any range asked for, and far from overflowing.
    constexpr long long kCap = 1LL << 40;
    long long v = 0;
    for (; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        if (v > kCap) return false;
    }
    if (negative) v = -v;
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

namespace {
std::atomic<int> g_stdout_errno{0};
}

void note_stdout_flush(int flush_result) {
    if (flush_result != 0 && errno != 0) {
        int none = 0;
        g_stdout_errno.compare_exchange_strong(none, errno);
    }
}

bool flush_stdout(std::string *why) {
    errno = 0;
    note_stdout_flush(std::fflush(stdout));
    if (!std::ferror(stdout)) return true;
    const int err = g_stdout_errno.load();
    *why = err ? std::strerror(err) : "write error";
    return false;
}

std::string join_words(const std::vector<std::string> &words) {
    std::string out;
    for (size_t i = 0; i < words.size(); i++) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

std::string absolute_path(const std::string &path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return path;
    std::string s = p.lexically_normal().string();
    // lexically_normal keeps a trailing separator ("dir/" -> "dir/"), which would
    // double up when a file name is appended.
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string path_join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string dir_name(const std::string &path) {
    fs::path p(path);
    fs::path parent = p.parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string missing_model_file(const std::string &dir) {
    for (const char *name : kModelFiles) {
        const std::string path = path_join(dir, name);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    }
    return "";
}

bool name_fits(const std::string &path, std::string *why) {
    if (path.size() >= PATH_MAX) {
        *why = "cannot name the file " + path + ": it is longer than the " +
               std::to_string(PATH_MAX - 1) + " bytes a path may have";
        return false;
    }
    std::string dir = "/";
    long name_max = NAME_MAX;
    bool existing = true;  // dir exists, so far
    for (size_t b = 0; b < path.size();) {
        size_t e = path.find('/', b);
        if (e == std::string::npos) e = path.size();
        const std::string part = path.substr(b, e - b);
        if (!part.empty()) {
            if (existing) {
                const long m = pathconf(dir.c_str(), _PC_NAME_MAX);
                if (m > 0) name_max = m;
            }
            if (static_cast<long>(part.size()) > name_max) {
                *why = "cannot name the file " + path + ": its part \"" + part + "\" is " +
                       std::to_string(part.size()) +
                       " bytes long, and the file system takes at most " +
                       std::to_string(name_max);
                return false;
            }
            dir = path_join(dir, part);
            existing = existing && is_directory(dir);
        }
        b = e + 1;
    }
    return true;
}

bool ensure_writable_dir(const std::string &dir, std::string *err) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            *err = "cannot create it: " + ec.message();
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        *err = "it is not a directory";
        return false;
    }
    std::string probe = path_join(dir, ".ovtune-probe-XXXXXX");
    std::vector<char> buf(probe.begin(), probe.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) {
        *err = std::string("cannot create a file in it: ") + std::strerror(errno);
        return false;
    }
    close(fd);
    unlink(buf.data());
    return true;
}

bool dir_writable_ahead(const std::string &dir, std::string *err) {
    fs::path p(dir);
    struct stat st;
    while (stat(p.c_str(), &st) != 0) {
        if ((errno != ENOENT && errno != ENOTDIR) || !p.has_relative_path()) {
            *err = "cannot reach " + p.string() + ": " + std::strerror(errno);
            return false;
        }
        p = p.parent_path();
    }
    if (!S_ISDIR(st.st_mode)) {
        *err = p.string() == dir ? "it is not a directory" : p.string() + " is not a directory";
        return false;
    }
    if (p.string() == dir) return ensure_writable_dir(dir, err);
    if (ensure_writable_dir(p.string(), err)) return true;
    *err = "it cannot be made in " + p.string() + ": " + *err;
    return false;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string normal_path(const std::string &path) {
    fs::path so_far;
    for (const fs::path &part : fs::path(path)) {
        struct stat st;
        if (part == ".." && lstat(so_far.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return path;
        so_far /= part;
    }
    std::string n = fs::path(path).lexically_normal().string();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
}

namespace {

std::string hex_digits(const unsigned char *p, unsigned int n) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < n; i++) {
        hex += digits[p[i] >> 4];
        hex += digits[p[i] & 15];
    }
    return hex;
}

}  // namespace

bool sha256_file(const std::string &path, std::string *hex, std::string *err) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *err = std::strerror(errno);
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> buf(1 << 20);
    while (ok) {
        size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) ok = false;
        if (n < buf.size()) {
            if (std::ferror(f)) {
                *err = "read error";
                std::fclose(f);
                return false;
            }
            break;
        }
    }
    std::fclose(f);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
        *err = "OpenSSL SHA-256 failed";
        return false;
    }
    *hex = hex_digits(md, len);
    return true;
}

std::string sha256_text(const std::string &bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return hex_digits(md, len);
}

bool read_text_file(const std::string &path, std::string *out, std::string *err,
                    long long max_bytes) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *err = std::strerror(errno);
        return false;
    }
    out->clear();
    char buf[65536];
    size_t n;
    while (static_cast<long long>(out->size()) < max_bytes &&
           (n = std::fread(buf, 1,
                           static_cast<size_t>(std::min<long long>(
                               sizeof buf, max_bytes - static_cast<long long>(out->size()))),
                           f)) > 0)
        out->append(buf, n);
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) *err = "read error";
    return !bad;
}

std::string too_large_text(long long size) {
    return "is " + std::to_string(size) + " bytes, more than the " +
           std::to_string(kMaxDataFileBytes) + " (64 MiB) that are read of it";
}

bool write_text_file(const std::string &path, const std::string &text, std::string *err) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *err = std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0) ok = false;
    if (!ok) *err = "write error";
    return ok;
}

std::string format_duration(double seconds) {
    if (!(seconds >= 0)) seconds = 0;
    char buf[32];
    if (seconds < 60) {
        std::snprintf(buf, sizeof buf, "%.1fs", seconds);
    } else {
        long s = std::lround(seconds);
        std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
    }
    return buf;
}

std::string temp_dir() {
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

double milliseconds(double seconds) { return std::round(seconds * 1000) / 1000; }

bool sync_file(const std::string &path, std::string *err) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int e = fd < 0 ? errno : fsync(fd) == 0 ? 0 : errno;
    if (fd >= 0) close(fd);
    if (e) *err = "cannot flush " + path + " to disk: " + std::strerror(e);
    return e == 0;
}

}  // namespace ovcli
