// The manifest written beside a clip (out_<seed>.json) and read back by verify.
#pragma once

#include "output.h"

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
// One hash for the directory: the SHA-256 of its files' sha256sum lines
// ("<hex>  <name>\n", in the contract's order), so that `sha256sum FILES | sha256sum`
// in the directory gives it too.
std::string models_digest(const ModelHashes &h);

struct Manifest {
    std::string prompt;
    int seconds = 0;
    int seed = 0;
    double took_s = 0;
    std::string wav;  // the clip's file name, beside the manifest, in any format
    std::string wav_sha256;
    std::string format = "wav";  // absent in manifests older than the formats
    bool normalize = false;
    double target_lufs = 0, ceiling_dbtp = 0;
    bool tags = false;  // absent in manifests older than the tags
    std::string tool_version, library_version, runtime_version;
    ModelHashes models;
};

std::string manifest_json(const Manifest &m);
// The tags of the clip a manifest describes, naming the tool that made it.
Tags clip_tags(const Manifest &m);
bool parse_manifest(const std::string &text, Manifest *m, std::string *err);

}  // namespace ovcli
