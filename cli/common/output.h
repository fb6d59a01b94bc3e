// Where a clip goes and in what form: file names from -o, the formats written
// through libsndfile, and the scratch directory a clip is made in before it is
// moved into place.
#pragma once

#include "analysis.h"
#include "wav.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ovcli {

// A row of formats() is all the tool knows of a format: --help, the
// completions, the service's content type and the page's choice follow it.
struct Format {
    const char *name;
    const char *ext;        // with the dot
    const char *mime;       // the service's Content-Type
    int sf_format;          // libsndfile's major|subtype
    int bits;               // integer PCM bits after dither; 0 for float and lossy
    const char *what;       // for --help and errors
    const char *unwritable; // why libsndfile cannot write it for these clips, or null
};

const std::vector<Format> &formats();
// Plain wav: the library's float samples, byte for byte, in a standard header.
bool keeps_samples(const Format &f);
// "wav, wav16, wav24, flac, ogg, mp3" (the writable ones).
std::string format_names();
// ".wav .flac .ogg .mp3": the writable ones' extensions, each once.
std::string format_extensions();
// Null when name is not one of formats(), writable or not.
const Format *find_format(const std::string &name);
// The format a file name's extension means, or null.
const Format *format_for_file(const std::string &path);
// The format of an explicit --format (may be ""), checked against a file
// name's extension; throws UsageError naming the formats.
const Format &choose_format(const std::string &given, const std::string &file);

// Lower-case ASCII letters and digits kept, every run of anything else one
// '-', no '-' at either end, cut to at most kSlugBytes between words (inside
// a word only when the first is longer); "prompt" when nothing is left.
constexpr size_t kSlugBytes = 48;
std::string slug(const std::string &prompt);

// {seed}, {n} (1-based, zero-padded to the digits of count) and {prompt}
// (slugged); "{{" and "}}" are literal braces. Throws UsageError for any
// other placeholder or a lone brace.
std::string expand_name(const std::string &tmpl, int seed, size_t n, size_t count,
                        const std::string &prompt);
bool has_placeholder(const std::string &tmpl);

// The manifest beside a clip: its extension replaced by .json.
std::string manifest_path_for(const std::string &clip);

// What a clip's file says of itself, in each format's own tags (WAV
// LIST/INFO, FLAC and Vorbis comments, ID3), through libsndfile.
struct Tags {
    std::string title, comment, software;
};

struct Conversion {
    const Format *format = nullptr;
    bool normalize = false;
    double target_lufs = 0;
    double ceiling_dbtp = -1.0;
    int seed = 0;  // seeds the dither and names the Ogg stream, so that bytes repeat
    // Whether to fill Converted::analysis; normalizing measures regardless.
    bool measure = true;
    const Tags *tags = nullptr;  // none when null
};

struct Converted {
    Analysis analysis;  // of what was written, before dither or encoding
    bool measured = false;  // whether analysis holds anything
    double gain_db = 0;
    std::string path;   // the file written
};

// Reads the library's float WAV src and writes dst in conversion's format.
bool convert_clip(const std::string &src, const std::string &dst, const Conversion &conversion,
                  Converted *out, std::string *err);

// The encoding step of convert_clip alone: wav's samples times gain, in
// conversion's format, to dst.
bool write_clip(const std::string &dst, const Wav &wav, const Conversion &conversion, double gain,
                std::string *err);

void remove_tree(const std::string &dir);

// The scratch directories of a run or a service: the ones in use and the
// emptied ones kept for the next clips, all removed by remove_all or the
// destructor. A directory made and removed for every clip costs more than
// the clip's own file: removing one makes the file system discard its block,
// and writes behind it wait. Thread-safe; the lock is never held across a
// write that can block.
//
// Each directory holds kScratchLock, flock(2)ed for as long as the process
// lives: the first take() in a parent removes the .ovtune-XXXXXX directories
// there whose lock is free, left by a run that was killed. A directory
// without the lock file, or one that is not a directory, is never touched.
class ScratchDirs {
  public:
    ScratchDirs() = default;
    ScratchDirs(const ScratchDirs &) = delete;
    ScratchDirs &operator=(const ScratchDirs &) = delete;
    ~ScratchDirs() { remove_all(); }

    // An empty private directory in parent, held by the caller alone: one
    // given back, else a new one; "" with err on failure.
    std::string take(const std::string &parent, std::string *err);
    // Empties dir and keeps it for another caller of the same parent.
    void give_back(const std::string &parent, const std::string &dir);
    void remove(const std::string &dir);
    void remove_all();

    // Removes parent's scratch directories of dead processes; how many.
    static size_t remove_stale(const std::string &parent);

  private:
    void forget(const std::string &dir);  // closes its lock; under mu_

    std::mutex mu_;
    std::set<std::string> busy_;
    std::multimap<std::string, std::string> idle_;  // by parent directory
    std::map<std::string, int> locks_;              // dir -> its lock file, held
    std::set<std::string> swept_;                   // parents cleared of stale ones
};

constexpr const char *kScratchLock = ".ovtune-lock";

enum class Placed { Ok, Exists, Failed };
// Moves src to dst: rename(2) when overwrite, else link(2) and unlink, so a
// file that appeared at dst meanwhile is never replaced.
Placed place_file(const std::string &src, const std::string &dst, bool overwrite,
                  std::string *err);

// Reads any file libsndfile reads, as float samples.
bool read_audio(const std::string &path, Wav *out, std::string *err);

// Copies a whole file to standard output, checking every write.
bool copy_to_stdout(const std::string &path, std::string *err);

}  // namespace ovcli
