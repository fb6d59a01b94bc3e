// The manifest written beside a clip (out_<seed>.json) and read back by verify.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ovcli {

struct ModelHashes {
    std::string dir;                                          // absolute
    std::vector<std::pair<std::string, std::string>> files;  // name, hex SHA-256
};

// Hashes the five files of a model directory; the library ignores any others.
bool hash_model_dir(const std::string &dir, ModelHashes *out, std::string *err);

struct Manifest {
    std::string prompt;
    int seconds = 0;
    int seed = 0;
    double took_s = 0;
    std::string wav;  // file name, beside the manifest
    std::string wav_sha256;
    std::string tool_version, library_version, runtime_version;
    ModelHashes models;
};

std::string manifest_json(const Manifest &m);
bool parse_manifest(const std::string &text, Manifest *m, std::string *err);

}  // namespace ovcli
