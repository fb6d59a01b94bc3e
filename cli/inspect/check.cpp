// ovtune check: whether a model directory meets the contract the loader
// reads, every problem named with its file.
//
//   contract      the tensors each model must have, from the library's table
//   files         check_weights, check_tokenizer, check_file, build_report
//   reports       print_model, print_data_file, print_verdict, print_human, print_json,
//                 run_check
#include "commands.h"
#include "json.h"
#include "util.h"

#include <ovtune.h>

#include "ovtune_contract.h"

#include <onnxruntime_c_api.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovcli {

namespace {

constexpr int64_t kFree = -1;  // what the runtime reports for a dimension the graph leaves open

struct ContractDim {
    int64_t size;     // kFree: must be free
    const char *sym;  // how the free dimension is named in the contract
};

struct ContractTensor {
    const char *name;
    ONNXTensorElementDataType type;
    std::vector<ContractDim> dims;
};

struct ContractModel {
    const char *file;
    const char *role;
    std::vector<ContractTensor> inputs;
    std::vector<ContractTensor> outputs;
};

constexpr ONNXTensorElementDataType kF32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr ONNXTensorElementDataType kI64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;

ContractTensor from_contract(const ov_contract::Tensor &t) {
    ContractTensor c{t.name, t.type == ov_contract::Elem::I64 ? kI64 : kF32, {}};
    for (int i = 0; i < t.rank; i++)
        c.dims.push_back({t.dims[i].sym ? kFree : t.dims[i].size, t.dims[i].sym});
    return c;
}

// The loader's own contract, in the form the report walks.
const std::vector<ContractModel> &contract() {
    static const std::vector<ContractModel> all_models = [] {
        std::vector<ContractModel> models;
        for (const ov_contract::Model *m : ov_contract::kModels) {
            ContractModel cm{m->file, m->role, {}, {from_contract(*m->output)}};
            for (int i = 0; i < m->n_inputs; i++) cm.inputs.push_back(from_contract(m->inputs[i]));
            models.push_back(std::move(cm));
        }
        return models;
    }();
    return all_models;
}

const char *type_name(ONNXTensorElementDataType t) {
    switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    default: return "other";
    }
}

// A tensor as the runtime describes it.
struct Found {
    std::string name;
    bool is_tensor = false;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::vector<int64_t> dims;
    std::vector<std::string> syms;
};

std::string shape_text(const Found &f) {
    std::string s = "[";
    for (size_t i = 0; i < f.dims.size(); i++) {
        if (i) s += ", ";
        if (f.dims[i] >= 0)
            s += std::to_string(f.dims[i]);
        else
            s += i < f.syms.size() && !f.syms[i].empty() ? f.syms[i] : "?";
    }
    return s + "]";
}

std::string shape_text(const ContractTensor &t) {
    std::string s = "[";
    for (size_t i = 0; i < t.dims.size(); i++) {
        if (i) s += ", ";
        s += t.dims[i].size >= 0 ? std::to_string(t.dims[i].size) : t.dims[i].sym;
    }
    return s + "]";
}

struct Finding {
    std::string file;
    std::string message;
};

struct TensorReport {
    std::string kind;  // "input" or "output"
    std::string name;
    bool present = false;
    bool ok = false;
    Found found;
    std::vector<std::string> issues;
};

struct ModelReport {
    const ContractModel *contract = nullptr;
    bool opened = false;
    std::string open_error;
    std::vector<TensorReport> tensors;
};

struct FileReport {
    std::string name;
    bool ok = false;
    long long size = -1;
    std::string error;
};

struct Report {
    std::string dir;
    bool dir_ok = false;
    std::vector<FileReport> files;
    std::vector<ModelReport> models;
    bool weights_checked = false, tokenizer_checked = false;
    std::string weights_summary, tokenizer_summary;
    bool load_tried = false, load_ok = false;
    std::string load_error;
    std::vector<Finding> problems, warnings;
};

class Ort {
  public:
    Ort() {
        const OrtApiBase *base = OrtGetApiBase();
        api_ = base ? base->GetApi(ORT_API_VERSION) : nullptr;
        if (!api_) {
            error_ = "the ONNX Runtime library does not offer API version " +
                     std::to_string(ORT_API_VERSION);
            return;
        }
        // Problems come back as statuses; the runtime's own log would only repeat them.
        if (!ok(api_->CreateEnv(ORT_LOGGING_LEVEL_FATAL, "ovtune-check", &env_)) ||
            !ok(api_->CreateSessionOptions(&opts_)) ||
            !ok(api_->SetIntraOpNumThreads(opts_, 1)) ||
            !ok(api_->SetSessionGraphOptimizationLevel(opts_, ORT_DISABLE_ALL)) ||
            !ok(api_->GetAllocatorWithDefaultOptions(&alloc_)))
            return;
    }
    ~Ort() {
        if (!api_) return;
        if (opts_) api_->ReleaseSessionOptions(opts_);
        if (env_) api_->ReleaseEnv(env_);
    }
    Ort(const Ort &) = delete;
    Ort &operator=(const Ort &) = delete;

    bool ready() const { return api_ && env_ && opts_ && alloc_; }
    const std::string &error() const { return error_; }

    bool ok(OrtStatus *st) {
        if (!st) return true;
        const char *msg = api_->GetErrorMessage(st);
        error_ = msg && *msg ? msg : "unknown";
        api_->ReleaseStatus(st);
        return false;
    }

    // Opens the model and lists its inputs and outputs; false with error() set.
    bool describe(const std::string &path, std::vector<Found> *inputs,
                  std::vector<Found> *outputs) {
        OrtSession *session = nullptr;
        if (!ok(api_->CreateSession(env_, path.c_str(), opts_, &session))) return false;
        bool good = list(session, true, inputs) && list(session, false, outputs);
        api_->ReleaseSession(session);
        return good;
    }

  private:
    bool list(OrtSession *s, bool in, std::vector<Found> *out) {
        size_t count = 0;
        if (!ok(in ? api_->SessionGetInputCount(s, &count) : api_->SessionGetOutputCount(s, &count)))
            return false;
        for (size_t i = 0; i < count; i++) {
            Found f;
            char *name = nullptr;
            if (!ok(in ? api_->SessionGetInputName(s, i, alloc_, &name)
                       : api_->SessionGetOutputName(s, i, alloc_, &name)))
                return false;
            f.name = name;
            ok(api_->AllocatorFree(alloc_, name));
            OrtTypeInfo *info = nullptr;
            if (!ok(in ? api_->SessionGetInputTypeInfo(s, i, &info)
                       : api_->SessionGetOutputTypeInfo(s, i, &info)))
                return false;
            bool good = describe_type(info, &f);
            api_->ReleaseTypeInfo(info);
            if (!good) return false;
            out->push_back(std::move(f));
        }
        return true;
    }

    bool describe_type(const OrtTypeInfo *info, Found *f) {
        ONNXType kind = ONNX_TYPE_UNKNOWN;
        if (!ok(api_->GetOnnxTypeFromTypeInfo(info, &kind))) return false;
        if (kind != ONNX_TYPE_TENSOR) return true;
        const OrtTensorTypeAndShapeInfo *t = nullptr;
        if (!ok(api_->CastTypeInfoToTensorInfo(info, &t)) || !t) return false;
        f->is_tensor = true;
        size_t n = 0;
        if (!ok(api_->GetTensorElementType(t, &f->type)) || !ok(api_->GetDimensionsCount(t, &n)))
            return false;
        f->dims.assign(n, 0);
        if (n && !ok(api_->GetDimensions(t, f->dims.data(), n))) return false;
        std::vector<const char *> syms(n, nullptr);
        if (n && !ok(api_->GetSymbolicDimensions(t, syms.data(), n))) return false;
        for (const char *sym : syms) f->syms.emplace_back(sym ? sym : "");
        return true;
    }

    const OrtApi *api_ = nullptr;
    OrtEnv *env_ = nullptr;
    OrtSessionOptions *opts_ = nullptr;
    OrtAllocator *alloc_ = nullptr;
    std::string error_;
};

void compare(const ContractTensor &want, const Found &got, TensorReport *r,
             std::vector<std::string> *warnings) {
    if (!got.is_tensor) {
        r->issues.push_back("is not a tensor");
        return;
    }
    if (got.type != want.type)
        r->issues.push_back(std::string("has element type ") + type_name(got.type) +
                            ", expected " + type_name(want.type));
    if (got.dims.empty()) {
        warnings->push_back(r->kind + " '" + want.name +
                            "' declares no shape; the library checks it when it runs");
        return;
    }
    if (got.dims.size() != want.dims.size()) {
        r->issues.push_back("has " + std::to_string(got.dims.size()) + " dimensions " +
                            shape_text(got) + ", expected " + std::to_string(want.dims.size()) +
                            " " + shape_text(want));
        return;
    }
    for (size_t d = 0; d < want.dims.size(); d++) {
        int64_t w = want.dims[d].size, g = got.dims[d];
        if (w == kFree && g >= 0)
            r->issues.push_back("dimension " + std::to_string(d) + " is fixed to " +
                                std::to_string(g) + ", but it must be free: it is " +
                                want.dims[d].sym + ", which follows the prompt's length");
        else if (w >= 0 && g >= 0 && g != w)
            r->issues.push_back("dimension " + std::to_string(d) + " is " + std::to_string(g) +
                                ", expected " + std::to_string(w));
        else if (w >= 0 && g < 0)
            warnings->push_back(r->kind + " '" + want.name + "' leaves dimension " +
                                std::to_string(d) + " free where " + std::to_string(w) +
                                " is expected; the library checks it when it runs");
    }
}

void check_model(Ort &ort, const Report &rep, const ContractModel &model, ModelReport *mr,
                 std::vector<Finding> *problems, std::vector<Finding> *warnings) {
    mr->contract = &model;
    std::vector<Found> inputs, outputs;
    if (!ort.ready()) {
        mr->open_error = ort.error();
    } else if (ort.describe(path_join(rep.dir, model.file), &inputs, &outputs)) {
        mr->opened = true;
    } else {
        mr->open_error = ort.error();
    }
    if (!mr->opened) {
        problems->push_back({model.file, "the runtime cannot open it: " + mr->open_error});
        return;
    }
    auto side = [&](const char *kind, const std::vector<ContractTensor> &want,
                    const std::vector<Found> &got) {
        std::map<std::string, const Found *> by_name;
        for (const Found &f : got) by_name[f.name] = &f;
        for (const ContractTensor &t : want) {
            TensorReport tr;
            tr.kind = kind;
            tr.name = t.name;
            auto it = by_name.find(t.name);
            std::vector<std::string> warn;
            if (it == by_name.end()) {
                tr.issues.push_back("is missing");
            } else {
                tr.present = true;
                tr.found = *it->second;
                compare(t, *it->second, &tr, &warn);
                by_name.erase(it);
            }
            tr.ok = tr.issues.empty();
            for (const std::string &i : tr.issues)
                problems->push_back({model.file, std::string(kind) + " '" + t.name + "' " + i});
            for (const std::string &w : warn) warnings->push_back({model.file, w});
            mr->tensors.push_back(std::move(tr));
        }
        for (const auto &extra : by_name) {
            TensorReport tr;
            tr.kind = kind;
            tr.name = extra.first;
            tr.present = true;
            tr.found = *extra.second;
            if (std::string(kind) == "input") {
                tr.issues.push_back("is not part of the contract; the library never feeds it");
                problems->push_back({model.file, "unexpected input '" + extra.first +
                                                    "': the library never feeds it"});
            } else {
                tr.ok = true;
                warnings->push_back({model.file, "extra output '" + extra.first +
                                                    "' is ignored"});
            }
            mr->tensors.push_back(std::move(tr));
        }
    };
    side("input", model.inputs, inputs);
    side("output", model.outputs, outputs);
}

// The layout of ovtune_small.bin: magic, a header word, then five counted blocks.
void check_weights(const std::string &path, Report *rep) {
    using ov_contract::kWeightBlocks;
    using ov_contract::kWeightsMagic;
    rep->weights_checked = true;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return;  // already reported with the file list
    auto bad = [&](const std::string &m) {
        rep->problems.push_back({ov_contract::kSmallWeightsFile, m});
        std::fclose(f);
    };
    const std::string magic_text(kWeightsMagic, sizeof kWeightsMagic);
    char magic[sizeof kWeightsMagic];
    uint32_t header = 0;
    if (std::fread(magic, 1, sizeof magic, f) != sizeof magic ||
        std::memcmp(magic, kWeightsMagic, sizeof magic) != 0)
        return bad("does not start with the magic \"" + magic_text + "\"");
    if (std::fread(&header, 4, 1, f) != 1) return bad("is truncated after the magic");
    std::string names;
    for (const auto &b : kWeightBlocks) {
        uint32_t count = 0;
        if (std::fread(&count, 4, 1, f) != 1)
            return bad(std::string("is truncated before block ") + b.name);
        if (count != b.count)
            return bad(std::string("block ") + b.name + " has " + std::to_string(count) +
                       " elements, expected " + std::to_string(b.count));
        if (std::fseek(f, static_cast<long>(b.count) * 4, SEEK_CUR) != 0)
            return bad(std::string("is truncated in block ") + b.name);
        names += std::string(" ") + b.name;
    }
    // fseek past the end succeeds; the read position says whether the data was there.
    long end = std::ftell(f);
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    if (size < end)
        return bad("is truncated: " + std::to_string(size) + " bytes, expected at least " +
                   std::to_string(end));
    std::fclose(f);
    rep->weights_summary = "magic " + magic_text + ", blocks" + names;
}

void check_tokenizer(const std::string &path, Report *rep) {
    rep->tokenizer_checked = true;
    std::string text, why;
    // check_file has seen its size; one that grew since is cut at the bound plus a byte.
    if (!read_text_file(path, &text, &why, kMaxDataFileBytes + 1)) return;
    if (static_cast<long long>(text.size()) > kMaxDataFileBytes) {
        rep->problems.push_back({ov_contract::kTokenizerFile, "grew while it was checked"});
        return;
    }
    auto bad = [&](const std::string &m) {
        rep->problems.push_back({ov_contract::kTokenizerFile, m});
    };
    JsonDoc doc(text);
    if (!doc.root()) return bad("is not valid JSON");
    yyjson_val *model = yyjson_obj_get(doc.root(), "model");
    if (!yyjson_is_obj(model)) return bad("has no object \"model\"");
    yyjson_val *vocab = yyjson_obj_get(model, "vocab");
    if (!yyjson_is_arr(vocab) || yyjson_arr_size(vocab) == 0)
        return bad("has no non-empty array \"model\".\"vocab\"");
    yyjson_val *unk = yyjson_obj_get(model, "unk_id");
    std::string unk_text = yyjson_is_num(unk) ? std::to_string(static_cast<long long>(
                                                    yyjson_get_num(unk)))
                                              : "0 (not given)";
    rep->tokenizer_summary =
        std::to_string(yyjson_arr_size(vocab)) + " pieces, unk_id " + unk_text;
}

void check_file(const std::string &dir, const char *name, FileReport *fr) {
    fr->name = name;
    std::string path = path_join(dir, name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fr->error = errno == ENOENT ? "missing" : std::strerror(errno);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        fr->error = "not a regular file";
        return;
    }
    fr->size = static_cast<long long>(st.st_size);
    // Read whole by this check and by the library's load; the models are the runtime's.
    const bool data = std::strcmp(name, ov_contract::kTokenizerFile) == 0 ||
                      std::strcmp(name, ov_contract::kSmallWeightsFile) == 0;
    if (data && fr->size > kMaxDataFileBytes) {
        fr->error = too_large_text(fr->size);
        return;
    }
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        fr->error = std::string("cannot be read: ") + std::strerror(errno);
        return;
    }
    char byte;
    ssize_t n = read(fd, &byte, 1);
    int read_errno = errno;
    close(fd);
    if (n < 0) {
        fr->error = std::string("cannot be read: ") + std::strerror(read_errno);
        return;
    }
    if (n == 0) {
        fr->error = "empty";
        return;
    }
    fr->ok = true;
}

Report build_report(const std::string &dir_arg) {
    Report rep;
    rep.dir = absolute_path(dir_arg);
    rep.dir_ok = is_directory(rep.dir);
    if (!rep.dir_ok) {
        rep.problems.push_back({"", "not a directory: " + rep.dir});
        return rep;
    }
    bool all_files = true;
    for (const char *name : kModelFiles) {
        FileReport fr;
        check_file(rep.dir, name, &fr);
        if (!fr.ok) {
            rep.problems.push_back({name, fr.error});
            all_files = false;
        }
        rep.files.push_back(fr);
    }
    {
        Ort ort;
        for (const ContractModel &model : contract()) {
            ModelReport mr;
            mr.contract = &model;
            bool present = false;
            for (const FileReport &f : rep.files)
                if (f.name == model.file) present = f.ok;
            if (present) check_model(ort, rep, model, &mr, &rep.problems, &rep.warnings);
            rep.models.push_back(std::move(mr));
        }
    }
    if (rep.files[3].ok) check_weights(path_join(rep.dir, kModelFiles[3]), &rep);
    if (rep.files[4].ok) check_tokenizer(path_join(rep.dir, kModelFiles[4]), &rep);
    // The library's own load is the last word on the small weights and the tokenizer.
    if (all_files) {
        rep.load_tried = true;
        rep.load_ok = ovtune_load(rep.dir.c_str()) == 0;
        if (!rep.load_ok) {
            rep.load_error = ovtune_last_error();
            rep.problems.push_back({"", "the library cannot load the directory: " + rep.load_error});
        }
        ovtune_unload();
    }
    return rep;
}

std::string file_problems(const Report &rep, const std::string &file) {
    std::string s;
    for (const Finding &p : rep.problems)
        if (p.file == file) s += (s.empty() ? "" : "; ") + p.message;
    return s;
}

// One model's section: its file, whether the runtime opens it, each tensor
// against the contract.
void print_model(const Report &rep, const ModelReport &m) {
    std::printf("\n%s (%s)\n", m.contract->role, m.contract->file);
    bool present = false;
    for (const FileReport &f : rep.files)
        if (f.name == m.contract->file) present = f.ok;
    if (!present) {
        std::printf("  --    not checked: the file is not there\n");
        return;
    }
    if (!m.opened) {
        std::printf("  FAIL  the runtime cannot open it: %s\n", m.open_error.c_str());
        return;
    }
    for (const TensorReport &t : m.tensors) {
        std::string what = t.present ? std::string(type_name(t.found.type)) + " " +
                                           shape_text(t.found)
                                     : "";
        std::string expect;
        const std::vector<ContractTensor> &side = t.kind == "input" ? m.contract->inputs : m.contract->outputs;
        for (const ContractTensor &ts : side)
            if (t.name == ts.name)
                expect = std::string(type_name(ts.type)) + " " + shape_text(ts);
        std::string issues;
        for (const std::string &i : t.issues) issues += (issues.empty() ? "" : "; ") + i;
        std::printf("  %-5s %-6s %-22s %s", t.ok ? "ok" : "FAIL", t.kind.c_str(),
                    t.name.c_str(), t.present ? what.c_str() : "(missing)");
        if (!t.ok) {
            std::printf(": %s", issues.c_str());
            if (!expect.empty()) std::printf(" (contract: %s)", expect.c_str());
        }
        std::printf("\n");
    }
}

// The section of the data file kModelFiles[index]: what it holds, or why not.
void print_data_file(const Report &rep, const char *title, size_t index,
                     const std::string &summary) {
    std::printf("\n%s (%s)\n", title, kModelFiles[index]);
    const std::string problems = file_problems(rep, kModelFiles[index]);
    if (!rep.files[index].ok)
        std::printf("  --    not checked: the file is not usable\n");
    else if (!problems.empty())
        std::printf("  FAIL  %s\n", problems.c_str());
    else
        std::printf("  ok    %s\n", summary.c_str());
}

void print_verdict(const Report &rep) {
    if (!rep.warnings.empty()) {
        std::printf("\nWarnings\n");
        for (const Finding &w : rep.warnings)
            std::printf("  %s: %s\n", w.file.c_str(), w.message.c_str());
    }
    size_t n = rep.problems.size();
    size_t w = rep.warnings.size();
    if (n == 0 && w > 0) {
        std::printf("\nUsable, with %zu warning%s.\n", w, w == 1 ? "" : "s");
    } else if (n == 0) {
        std::printf("\nUsable: every file meets the contract.\n");
    } else {
        std::printf("\nNot usable: %zu problem%s.\n", n, n == 1 ? "" : "s");
        for (const Finding &p : rep.problems)
            std::printf("  %s%s%s\n", p.file.c_str(), p.file.empty() ? "" : ": ",
                        p.message.c_str());
    }
}

void print_human(const Report &rep) {
    std::printf("Model directory %s\n", rep.dir.c_str());
    if (!rep.dir_ok) {
        std::printf("  FAIL  not a directory\n\nNot usable: 1 problem.\n");
        return;
    }
    std::printf("\nFiles\n");
    for (const FileReport &f : rep.files) {
        if (f.ok)
            std::printf("  ok    %-24s %lld bytes\n", f.name.c_str(), f.size);
        else
            std::printf("  FAIL  %-24s %s\n", f.name.c_str(), f.error.c_str());
    }
    for (const ModelReport &m : rep.models) print_model(rep, m);
    print_data_file(rep, "small weights", 3, rep.weights_summary);
    print_data_file(rep, "tokenizer", 4, rep.tokenizer_summary);
    std::printf("\nlibrary load (ovtune_load, ovtune_unload)\n");
    if (!rep.load_tried)
        std::printf("  --    not tried: a file is missing or unusable\n");
    else if (rep.load_ok)
        std::printf("  ok    loaded and unloaded\n");
    else
        std::printf("  FAIL  %s\n", rep.load_error.c_str());
    print_verdict(rep);
}

yyjson_mut_val *tensor_json(yyjson_mut_doc *d, const TensorReport &t) {
    yyjson_mut_val *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_strcpy(d, o, "kind", t.kind.c_str());
    yyjson_mut_obj_add_strcpy(d, o, "name", t.name.c_str());
    yyjson_mut_obj_add_bool(d, o, "present", t.present);
    yyjson_mut_obj_add_bool(d, o, "ok", t.ok);
    if (t.present && t.found.is_tensor) {
        yyjson_mut_obj_add_str(d, o, "type", type_name(t.found.type));
        yyjson_mut_val *shape = yyjson_mut_obj_add_arr(d, o, "shape");
        for (int64_t dim : t.found.dims) yyjson_mut_arr_add_sint(d, shape, dim);
    }
    yyjson_mut_val *issues = yyjson_mut_obj_add_arr(d, o, "issues");
    for (const std::string &i : t.issues) yyjson_mut_arr_add_strcpy(d, issues, i.c_str());
    return o;
}

void print_json(const Report &rep) {
    MutDoc doc;
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_obj_add_strcpy(d, root, "dir", rep.dir.c_str());
    yyjson_mut_obj_add_bool(d, root, "usable", rep.problems.empty());
    yyjson_mut_val *files = yyjson_mut_obj_add_arr(d, root, "files");
    for (const FileReport &f : rep.files) {
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(d, files);
        yyjson_mut_obj_add_strcpy(d, o, "name", f.name.c_str());
        yyjson_mut_obj_add_bool(d, o, "ok", f.ok);
        if (f.size >= 0) yyjson_mut_obj_add_sint(d, o, "size", f.size);
        if (!f.ok) yyjson_mut_obj_add_strcpy(d, o, "error", f.error.c_str());
    }
    yyjson_mut_val *models = yyjson_mut_obj_add_arr(d, root, "models");
    for (const ModelReport &m : rep.models) {
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(d, models);
        yyjson_mut_obj_add_str(d, o, "file", m.contract->file);
        yyjson_mut_obj_add_bool(d, o, "opened", m.opened);
        if (!m.open_error.empty()) yyjson_mut_obj_add_strcpy(d, o, "error", m.open_error.c_str());
        yyjson_mut_val *tensors = yyjson_mut_obj_add_arr(d, o, "tensors");
        for (const TensorReport &t : m.tensors) yyjson_mut_arr_append(tensors, tensor_json(d, t));
    }
    yyjson_mut_val *load = yyjson_mut_obj_add_obj(d, root, "load");
    yyjson_mut_obj_add_bool(d, load, "tried", rep.load_tried);
    yyjson_mut_obj_add_bool(d, load, "ok", rep.load_ok);
    if (!rep.load_error.empty()) yyjson_mut_obj_add_strcpy(d, load, "error", rep.load_error.c_str());
    auto findings = [&](const char *key, const std::vector<Finding> &list) {
        yyjson_mut_val *arr = yyjson_mut_obj_add_arr(d, root, key);
        for (const Finding &f : list) {
            yyjson_mut_val *o = yyjson_mut_arr_add_obj(d, arr);
            yyjson_mut_obj_add_strcpy(d, o, "file", f.file.c_str());
            yyjson_mut_obj_add_strcpy(d, o, "message", f.message.c_str());
        }
    };
    findings("problems", rep.problems);
    findings("warnings", rep.warnings);
    std::printf("%s\n", doc.write(root, false).c_str());
}

}  // namespace

int run_check(const std::string &dir, bool json) {
    Report rep = build_report(dir);
    if (json)
        print_json(rep);
    else
        print_human(rep);
    std::fflush(stdout);
    return rep.problems.empty() ? kOk : kFailed;
}

}  // namespace ovcli
