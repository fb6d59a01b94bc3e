// The manifest beside a clip (manifest.h): the model directory's hashes, the
// JSON written and read back, and the tags a clip's facts give.
//
//   models        hash_model_dir, models_digest
//   writing       clip_tags, manifest_json
//   reading       get_int, get_str, parse_manifest
#include "manifest.h"

#include "json.h"
#include "util.h"

#include <climits>

namespace ovcli {

bool hash_model_dir(const std::string &dir, ModelHashes *out, std::string *err) {
    out->dir = absolute_path(dir);
    out->files.clear();
    for (const char *name : kModelFiles) {
        std::string hex, why;
        const std::string path = path_join(out->dir, name);
        if (!sha256_file(path, &hex, &why)) {
            *err = path + ": " + why;
            return false;
        }
        out->files.emplace_back(name, hex);
    }
    return true;
}

std::string models_digest(const ModelHashes &h) {
    std::string lines;
    for (const auto &f : h.files) lines += f.second + "  " + f.first + "\n";
    return sha256_text(lines);
}

Tags clip_tags(const Manifest &m) {
    Tags t;
    t.title = m.prompt;
    t.software = "ovtune " + m.tool_version;
    t.comment = "ovtune " + m.tool_version + "; seed " + std::to_string(m.seed) + "; " +
                std::to_string(m.seconds) + " s; models sha256:" + models_digest(m.models);
    return t;
}

std::string manifest_json(const Manifest &m) {
    MutDoc doc;
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_obj_add_strncpy(d, root, "prompt", m.prompt.data(), m.prompt.size());
    yyjson_mut_obj_add_int(d, root, "seconds", m.seconds);
    yyjson_mut_obj_add_int(d, root, "seed", m.seed);
    yyjson_mut_obj_add_real(d, root, "took_s", m.took_s);
    yyjson_mut_obj_add_strcpy(d, root, "wav", m.wav.c_str());
    yyjson_mut_obj_add_strcpy(d, root, "wav_sha256", m.wav_sha256.c_str());
    yyjson_mut_obj_add_strcpy(d, root, "format", m.format.c_str());
    yyjson_mut_obj_add_bool(d, root, "tags", m.tags);
    if (m.normalize) {
        yyjson_mut_val *norm = yyjson_mut_obj_add_obj(d, root, "normalize");
        yyjson_mut_obj_add_real(d, norm, "target_lufs", m.target_lufs);
        yyjson_mut_obj_add_real(d, norm, "ceiling_dbtp", m.ceiling_dbtp);
    }
    yyjson_mut_val *versions = yyjson_mut_obj_add_obj(d, root, "versions");
    yyjson_mut_obj_add_strcpy(d, versions, "ovtune_tool", m.tool_version.c_str());
    yyjson_mut_obj_add_strcpy(d, versions, "libovtune", m.library_version.c_str());
    yyjson_mut_obj_add_strcpy(d, versions, "onnxruntime", m.runtime_version.c_str());
    yyjson_mut_val *models = yyjson_mut_obj_add_obj(d, root, "models");
    yyjson_mut_obj_add_strcpy(d, models, "dir", m.models.dir.c_str());
    yyjson_mut_val *files = yyjson_mut_obj_add_obj(d, models, "sha256");
    for (const auto &f : m.models.files)
        yyjson_mut_obj_add_strcpy(d, files, f.first.c_str(), f.second.c_str());
    return doc.write(root, true) + "\n";
}

namespace {

bool get_int(yyjson_val *obj, const char *key, int *out) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    if (!yyjson_is_int(v)) return false;
    int64_t x = yyjson_get_sint(v);
    if (yyjson_is_uint(v) && yyjson_get_uint(v) > static_cast<uint64_t>(INT_MAX)) return false;
    if (x < INT_MIN || x > INT_MAX) return false;
    *out = static_cast<int>(x);
    return true;
}

bool get_str(yyjson_val *obj, const char *key, std::string *out) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    if (!yyjson_is_str(v)) return false;
    out->assign(yyjson_get_str(v), yyjson_get_len(v));
    return true;
}

}  // namespace

bool parse_manifest(const std::string &text, Manifest *m, std::string *err) {
    JsonDoc doc(text);
    yyjson_val *root = doc.root();
    if (!yyjson_is_obj(root)) {
        *err = "not a JSON object";
        return false;
    }
    auto missing = [err](const char *what) {
        *err = std::string("no valid \"") + what + "\"";
        return false;
    };
    if (!get_str(root, "prompt", &m->prompt)) return missing("prompt");
    if (!get_int(root, "seconds", &m->seconds)) return missing("seconds");
    if (!get_int(root, "seed", &m->seed)) return missing("seed");
    if (!get_str(root, "wav", &m->wav)) return missing("wav");
    if (!get_str(root, "wav_sha256", &m->wav_sha256)) return missing("wav_sha256");
    m->took_s = yyjson_get_num(yyjson_obj_get(root, "took_s"));
    m->format = "wav";
    if (yyjson_obj_get(root, "format") && !get_str(root, "format", &m->format))
        return missing("format");
    m->tags = yyjson_get_bool(yyjson_obj_get(root, "tags"));
    yyjson_val *norm = yyjson_obj_get(root, "normalize");
    m->normalize = norm != nullptr;
    if (norm) {
        yyjson_val *t = yyjson_obj_get(norm, "target_lufs"), *c = yyjson_obj_get(norm, "ceiling_dbtp");
        if (!yyjson_is_num(t) || !yyjson_is_num(c)) return missing("normalize");
        m->target_lufs = yyjson_get_num(t);
        m->ceiling_dbtp = yyjson_get_num(c);
    }
    yyjson_val *versions = yyjson_obj_get(root, "versions");
    get_str(versions, "ovtune_tool", &m->tool_version);
    get_str(versions, "libovtune", &m->library_version);
    get_str(versions, "onnxruntime", &m->runtime_version);
    yyjson_val *models = yyjson_obj_get(root, "models");
    if (!get_str(models, "dir", &m->models.dir)) return missing("models.dir");
    yyjson_val *files = yyjson_obj_get(models, "sha256");
    if (!yyjson_is_obj(files) || yyjson_obj_size(files) == 0) return missing("models.sha256");
    m->models.files.clear();
    yyjson_val *key, *val;
    yyjson_obj_iter it = yyjson_obj_iter_with(files);
    while ((key = yyjson_obj_iter_next(&it))) {
        val = yyjson_obj_iter_get_val(key);
        if (!yyjson_is_str(val)) return missing("models.sha256");
        m->models.files.emplace_back(yyjson_get_str(key), yyjson_get_str(val));
    }
    return true;
}

}  // namespace ovcli
