// The commands of the ovtune tool; each returns the process's exit status.
#pragma once

#include <string>
#include <vector>

namespace ovcli {

struct GenerateOptions {
    std::string models;  // empty: OVTUNE_MODELS, then the built-in default
    std::vector<std::string> words;
    std::string prompt;
    bool prompt_given = false;
    int seconds = 10;
    bool seed_given = false;
    int seed = 0;
    int count = 1;
    std::string out_dir;  // empty: the current directory
    bool json = false;
    bool quiet = false;
    bool manifest = false;
    std::string file;    // -o: a name or template; "-" is standard output
    std::string format;  // --format; empty: from -o's extension, else wav
    bool overwrite = false;
    bool no_clobber = false;
    bool analysis = true;  // --no-analysis clears it
    bool tags = true;      // --no-tags clears it
    bool normalize = false;
    double target_lufs = 0;
    double ceiling_dbtp = -1.0;
    std::string input;  // -i: a file of jobs, "-" for stdin; empty: the command line's
    int shard_k = 0, shard_n = 1;  // --shard K/N
    bool any_path = false;  // --allow-any-path: an input's "file" may leave the output directory
    int jobs = 1;  // --jobs: clips made at once by worker processes; 1: this one; 0: auto
};

struct VerifyOptions {
    std::vector<std::string> manifests;
    std::string models;  // empty: the directory each manifest names
    bool quiet = false;
    bool json = false;   // one record a manifest on stdout
};

struct ServeOptions {
    std::string models;  // empty: as for generate
    std::string host = "127.0.0.1";
    int port = 8765;     // 0: any free port
    std::string data;    // empty: $XDG_DATA_HOME/ovtune, else ~/.local/share/ovtune
    int queue = 32;
    std::string token;   // empty: $OVTUNE_TOKEN
    bool insecure_public = false;
    std::vector<std::string> allow_hosts;  // Host names accepted beside the loopback ones
    std::string cors_origin;               // the one origin whose pages may read the API
    int keep = 200;                        // finished jobs kept; 0: no limit
    std::string max_disk = "2G";           // most bytes the clips take; "0": no limit
    int workers = 1;                       // generation processes; 1: this one; 0: auto
};

// These throw UsageError for a problem found before anything is loaded.
int run_generate(const GenerateOptions &opt);
int run_check(const std::string &dir, bool json);
int run_verify(const VerifyOptions &opt);
int run_serve(const ServeOptions &opt);
// A worker of 'ovtune serve --workers N' (the hidden 'ovtune --serve-worker
// MODELS'), its socket on descriptor 3.
int run_serve_worker(const std::string &models);

// The absolute model directory from --models, else OVTUNE_MODELS, else the
// default; throws UsageError naming where the choice came from when it is missing.
std::string models_dir(const std::string &given);

std::string default_models_dir();

}  // namespace ovcli
