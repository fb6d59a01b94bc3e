// One clip, made the one way every host of the tool makes it (generate and
// its batch, verify, the service and its worker processes):
//
//   limits        kMinSeconds, kMaxSeconds, kMaxPromptBytes (the public header's),
//                 prompt_problem, seconds_problem, clip_request_problem
//   request       ClipRequest, Loudness, random_seed
//   making        ClipOutcome, MadeClip, make_clip, generation_outcome
//   finishing     clip_manifest, Finishing, FinishedClip, finish_clip
#pragma once

#include "manifest.h"
#include "output.h"

#include <ovtune.h>

#include <cstddef>
#include <string>

namespace ovcli {

inline constexpr int kMinSeconds = OVTUNE_MIN_SECONDS;
inline constexpr int kMaxSeconds = OVTUNE_MAX_SECONDS;
// The library reads at most this many bytes of a prompt and silently drops the rest.
inline constexpr size_t kMaxPromptBytes = OVTUNE_MAX_PROMPT_BYTES;

// What is wrong with a prompt or a length the library would not take whole
// ("is 1024 bytes long; at most 1023 are allowed", "must be from 5 to 30,
// got 4"), for the caller to put after the name it gives the field; "" when
// there is nothing.
std::string prompt_problem(const std::string &prompt);
std::string seconds_problem(long long seconds);

struct Loudness {
    bool normalize = false;
    double target_lufs = 0;
    double ceiling_dbtp = -1.0;
};

struct ClipRequest {
    std::string prompt;
    int seconds = 10;
    int seed = 0;
    const Format *format = nullptr;  // null: plain wav
    Loudness loudness;
    // Where finish_clip puts the clip: absolute, "-" for standard output, or
    // "" to leave it in the scratch directory.
    std::string file;
};

// A seed for a request that gave none, with room for count consecutive ones.
int random_seed(int count = 1);

// The first problem of the request, its field named ("prompt is 1024 bytes
// long; ..."), or "".
std::string clip_request_problem(const ClipRequest &r);

// Refused: the request breaks a limit and never reached the library.
enum class ClipOutcome { Done, Cancelled, Refused, Failed };

struct MadeClip {
    ClipOutcome outcome = ClipOutcome::Failed;
    std::string text;    // unless done, why: the library's text or the tool's
    std::string record;  // the library's record, when done
    std::string wav;     // when done, absolute: the file the record names, in the scratch directory
};

// Has the loaded library make r's clip in scratch (absolute, empty, the
// caller's alone) and blocks until it is made. The library writes into the
// working directory of its caller, so the call runs on a thread with one of
// its own: the process's stays where it is.
MadeClip make_clip(const ClipRequest &r, const std::string &scratch);

// What one ovtune_generate gave, as make_clip reports it: its record (null
// when it failed) or its text, the clip read from the record's "wav" in
// scratch. For a worker process that passes them on.
MadeClip generation_outcome(const char *record, const std::string &text,
                            const std::string &scratch);

// The facts of r's clip but for the time taken and its hash: what its
// manifest and its tags say.
Manifest clip_manifest(const ClipRequest &r, const ModelHashes &models, bool tags);

struct Finishing {
    bool measure = false;   // the levels of the clip in FinishedClip::conv
    bool tags = false;      // the facts in the clip's own tags
    std::string manifest;   // where the manifest goes (absolute), or "" for none
    bool durable = false;   // the clip and its manifest on disk before they are placed
    bool overwrite = false; // replace what is at the destinations
};

struct FinishedClip {
    Converted conv;             // conv.path is where the clip went, or in the scratch directory
    std::string manifest_json;  // when one was written
};

// Converts made's clip in scratch to r's format and loudness (the dither and
// an Ogg stream follow the seed), writes facts as its manifest with the time
// the record gives and the clip's hash, then places the clip at r.file and
// the manifest at how.manifest. Exists when a file appeared at one of them
// meanwhile (*why is its path; the earlier one may be placed): without
// how.overwrite it is left alone. Failed with why (a conversion's names the seed).
Placed finish_clip(const ClipRequest &r, const MadeClip &made, const std::string &scratch,
                   Manifest facts, const Finishing &how, FinishedClip *out, std::string *why);

}  // namespace ovcli
