// Small helpers shared by the commands of the ovtune tool.
#pragma once

#include <ovtune.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace ovcli {

// Exit statuses of the tool.
enum Exit : int { kOk = 0, kFailed = 1, kUsage = 2, kInterrupted = 130 };

// Thrown for a usage error found after argument parsing; main prints it with a hint.
struct UsageError {
    std::string message;
};

// The five files of a model directory, in the order they are reported.
inline constexpr const char *kModelFiles[] = {OVTUNE_MODEL_FILES};

std::string tool_version();
// Why the library this process runs on is not the one the tool was built
// for (its version, both named, and its file), or "" when it is.
std::string library_mismatch();
// Where one of the documents (batch.md, server.md, ...) is: installed beside
// the tool, else in the sources of the build tree's tool.
std::string doc_path(const std::string &name);
std::string runtime_version();  // "" when the runtime gives none

// Decimal digits only, so that "010" is ten and "0x10" is refused; a leading
// '+' or '-' only when sign_ok. False for anything else or a value outside lo..hi.
bool parse_whole(const std::string &text, bool sign_ok, long long lo, long long hi,
                 long long *out);

// Flushes stdout and says whether everything written to it so far arrived;
// false with the reason when a write failed (a full disk, a closed pipe).
bool flush_stdout(std::string *why);
// For a writer that flushes stdout itself: keeps the reason of a failed flush,
// which the stream forgets once it has dropped the bytes.
void note_stdout_flush(int flush_result);

std::string join_words(const std::vector<std::string> &words);
std::string absolute_path(const std::string &path);
std::string path_join(const std::string &dir, const std::string &name);
std::string dir_name(const std::string &path);
// $TMPDIR, else /tmp.
std::string temp_dir();

// Creates dir (and parents) when missing and proves it writable by creating
// and removing a file in it; running as root makes access(2) say yes too often.
bool ensure_writable_dir(const std::string &dir, std::string *err);

// Whether dir could be written without making it now: the directory itself
// when it exists, else the nearest existing parent, where it would be made.
bool dir_writable_ahead(const std::string &dir, std::string *err);

bool is_directory(const std::string &path);
// Anything at path, a dangling symbolic link too.
bool exists(const std::string &path);
// path with "." and "dir/.." taken out, unless a ".." would follow a symbolic
// link, where the kernel goes somewhere else than the text says.
std::string normal_path(const std::string &path);

// "PATH: reason" for the first of the five model files that is missing from
// dir, or "": checked before ovtune_load, whose runtime would name a missing
// file twice in its own words.
std::string missing_model_file(const std::string &dir);

// Whether the file system can take the absolute path: no component longer
// than its directory's NAME_MAX (pathconf of the nearest existing one), the
// whole shorter than PATH_MAX. False with the reason.
bool name_fits(const std::string &path, std::string *why);

// Hex SHA-256 of a whole file.
bool sha256_file(const std::string &path, std::string *hex, std::string *err);
// Hex SHA-256 of bytes in memory.
std::string sha256_text(const std::string &bytes);

// At most max_bytes of it.
bool read_text_file(const std::string &path, std::string *out, std::string *err,
                    long long max_bytes = LLONG_MAX);

// The most that check and the tool's prompt check read of tokenizer.json or
// ovtune_small.bin: many times a large real vocabulary (tens of MB) and the
// weights' fixed 5 MB, and a bound on the memory a wrong file can cost.
constexpr long long kMaxDataFileBytes = 64LL << 20;
std::string too_large_text(long long size);  // "is N bytes, more than ..."

bool write_text_file(const std::string &path, const std::string &text, std::string *err);
// The file's data on disk, before a record vouches for it.
bool sync_file(const std::string &path, std::string *err);

// Times in the records: to the millisecond, which is all a clock of runs means.
double milliseconds(double seconds);

// "0.4s", "12.0s", "2m05s".
std::string format_duration(double seconds);

}  // namespace ovcli
