// A stand-in for ONNX Runtime: the few operations libovtune calls, with
// injectable failures, parking, and records of every call, so that tests can
// drive the library's runtime paths without real models.
#include "fake_ort.h"
#include "ovtune_contract.h"

#include <onnxruntime_c_api.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// The runtime's opaque types, given a body here.
struct OrtEnv {
    // State holds copies of both fields, which can still be read once the environment is released.
    int level;
    std::string log_id;
};
struct OrtMemoryInfo {
    int allocator;
    int mem_type;
};
struct OrtSessionOptions {
    std::string log;
};
struct OrtSession {
    // The model's file name without its directory. Run records it as the model, and parking
    // matches against it.
    std::string file;
};
struct OrtRunOptions {
    std::string log;
};
struct OrtValue {
    int type;
    std::vector<int64_t> dims;
    // For an input this is the caller's own buffer, not a copy, so it must stay valid until Run
    // has read it. For an output it points into owned, which must not be resized afterwards.
    void *data;
    std::vector<unsigned char> owned;  // outputs only
};
struct OrtStatus {
    // Tells a status without a message, for which GetErrorMessage returns null, from one whose
    // message is empty.
    bool has_message;
    std::string message;
};
struct OrtTensorTypeAndShapeInfo {
    // Type and shape are copied from the value, so the info stays usable after the value is
    // released.
    int type;
    std::vector<int64_t> dims;
};

namespace {

// Makes calls of one operation fail, counted from the moment the rule is set. With base 3, an nth
// of 2 fails call 5 alone, and an nth of 0 fails call 4 and all that follow.
struct FailRule {
    bool active = false;
    int base = 0;  // calls of the op before the rule was set
    int nth = 0;
    bool has_message = false;
    std::string message;
};

// Replaces the type and shape of a named output. base and nth work as in FailRule, but count the
// Runs that reached the point of making that output, not all calls.
struct OutputOverride {
    std::string name;
    int base = 0;
    int nth = 0;
    int type = 0;
    std::vector<int64_t> dims;
};

// What Run saw of one input on entry, before any parking. If the value was not live, only the name
// is filled in.
struct InputRecord {
    std::string name;
    int type = 0;
    std::vector<int64_t> dims;
    size_t byte_len = 0;
    uint64_t checksum = 0;
    // The bytes are kept for inputs of up to 65536 bytes, or for all while keep_all is set.
    // Otherwise the checksum and the length are all that remains.
    bool has_copy = false;
    std::vector<unsigned char> copy;
};

struct RunRecord {
    std::string model;
    std::string options;  // the run options' entries, "" without any
    std::string output;
    std::vector<InputRecord> inputs;
    bool has_output_copy = false;
    std::vector<unsigned char> output_copy;
};

// One per call of CreateSession, also when the call fails.
struct SessionRecord {
    std::string path;
    std::string options;
};

struct State {
    // Guards every other field. It is not recursive, so the helpers that take a State & expect the
    // caller to hold it and do not lock it themselves.
    std::mutex mu;
    // Used in both directions: Run signals that it has parked, and the control functions signal
    // that a parked Run may go on.
    std::condition_variable cv;

    bool refuse_all = false;
    std::set<uint32_t> refused;
    int base_calls = 0;
    // Every version passed to GetApi, in order, with the refused ones and repeats.
    std::vector<uint32_t> asked;

    int calls[FAKE_ORT_OP_COUNT] = {};
    FailRule fail[FAKE_ORT_OP_COUNT];
    bool fail_file_active = false;
    std::string fail_file;
    bool fail_file_has_message = false;
    std::string fail_file_message;

    float output_value = 0.0f;
    bool pattern = false;
    uint64_t pattern_seed = 0;
    bool keep_all = false;
    // Searched in the order added. If several match one Run, the last one decides.
    std::vector<OutputOverride> overrides;
    std::unordered_map<std::string, int> output_asks;  // Runs per output name

    bool park_active = false;
    bool park_any_model = true;
    std::string park_model;
    int park_nth = 0;
    int park_matches = 0;
    // Run numbers waiting to be let go, oldest first.
    std::deque<int> parked;
    // Run numbers that may continue but whose threads have not yet woken to take them out.
    std::set<int> let_go;
    // Runs that have entered and not yet returned, parked ones included.
    int in_flight = 0;

    fake_ort_hook hook = nullptr;
    void *hook_ctx = nullptr;

    int created[FAKE_ORT_KIND_COUNT] = {};
    int released[FAKE_ORT_KIND_COUNT] = {};
    // Each object handed out and not yet released, with its kind. A reset leaves this map alone,
    // so objects from before it can still be used and released without counting as misuse.
    std::unordered_map<const void *, int> live;
    int misuse = 0;
    std::string first_misuse;

    int env_level = -1;
    std::string env_log_id;
    int mem_allocator = -1;
    // Means that no memory info was created yet. -1 would not do, as OrtMemType has negative
    // values of its own.
    int mem_type = -100;
    // Deques, because adding at the end leaves existing elements in place. Run keeps a reference
    // to its record while it is parked and other Runs append theirs, and the control functions
    // hand out pointers into the records.
    std::deque<SessionRecord> sessions;
    std::deque<RunRecord> runs;
};

// Never destroyed: the library may still release objects while the process exits.
State &S() {
    // The first call creates the state, and C++ makes that initialisation happen once even if
    // several threads arrive together.
    static State *s = new State;
    return *s;
}

using Lock = std::unique_lock<std::mutex>;

// Every misuse is counted, but only the first text is kept, as later ones often follow from it.
// The caller holds the lock.
void misuse(State &s, const std::string &what) {
    if (s.misuse++ == 0) s.first_misuse = what;
}

void call_hook(fake_ort_op op) {
    State &s = S();
    fake_ort_hook hook;
    void *ctx;
    {
        // The hook and its context are copied as a pair under the lock and called without it. A
        // hook may therefore use the control functions, which would deadlock if the lock were
        // still held.
        Lock l(s.mu);
        hook = s.hook;
        ctx = s.hook_ctx;
    }
    if (hook) hook(op, ctx);
}

// Enters a new object as live and counts it. The caller holds the lock, and the object then
// belongs to whoever receives it until the matching release.
template <typename T> T *track(State &s, fake_ort_kind kind, T *obj) {
    s.live[obj] = kind;
    s.created[kind]++;
    return obj;
}

// Looks the address up without reading through it, so null, released and foreign pointers can be
// checked too. Each of these, and an object of another kind, is recorded as misuse. Callers must
// not dereference the pointer when this returns false.
bool is_live(State &s, const void *p, fake_ort_kind kind, const char *op) {
    auto it = s.live.find(p);
    if (it != s.live.end() && it->second == kind) return true;
    misuse(s, std::string(op) + ": not a live object of its kind");
    return false;
}

OrtStatus *make_status(State &s, bool has_message, const std::string &message) {
    // A status is tracked like other objects, so one the library forgets to release shows up in
    // the live count.
    return track(s, FAKE_ORT_STATUS, new OrtStatus{has_message, message});
}

// Counts the call and gives the failure its rule asks for, or null.
OrtStatus *count_and_fail(State &s, fake_ort_op op) {
    // Counted before the rule is looked at, so a failed call uses up a number as well.
    const int n = ++s.calls[op];
    const FailRule &r = s.fail[op];
    if (!r.active) return nullptr;
    const bool hit = r.nth == 0 ? n > r.base : n == r.base + r.nth;
    return hit ? make_status(s, r.has_message, r.message) : nullptr;
}

// Entry of every failable operation that needs no special order.
OrtStatus *enter(fake_ort_op op, Lock &l) {
    // The hook has to run before the lock is taken, as it may take the lock itself.
    call_hook(op);
    // The lock is handed to the caller through l, so the operation does its work under the same
    // hold that counted the call.
    l = Lock(S().mu);
    return count_and_fail(S(), op);
}

// Shared by all the release functions. A pointer that is not live, such as one released twice, is
// noted as misuse and not deleted.
template <typename T> void release(fake_ort_op op, fake_ort_kind kind, T *obj, const char *name) {
    call_hook(op);
    State &s = S();
    {
        Lock l(s.mu);
        s.calls[op]++;
        if (!obj) return;  // the runtime accepts null
        if (!is_live(s, obj, kind, name)) return;
        // Must come before the delete. Once the memory is free, another thread could be given the
        // same address for a new object, and this erase would then remove that object's entry.
        s.live.erase(obj);
        s.released[kind]++;
    }
    delete obj;
}

size_t element_size(int type) {
    switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return 8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return 2;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return 1;
    // Covers the four-byte types such as float and int32, and also any type not listed above.
    default: return 4;
    }
}

int64_t element_count(const std::vector<int64_t> &dims) {
    // An empty shape gives 1, as for a scalar, and a dimension of 0 gives 0.
    int64_t n = 1;
    for (int64_t d : dims) n *= d;
    return n;
}

// A checksum that depends on the order of the bytes: each is mixed in by xor and then multiplied,
// wrapping at 64 bits. With no bytes the start value is returned.
uint64_t fnv1a(const unsigned char *p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

std::string last_component(const char *path) {
    const char *slash = strrchr(path, '/');
    // "models/a.onnx" gives "a.onnx", and a path without a slash is returned whole.
    return slash ? slash + 1 : path;
}

// --- The runtime's operations ------------------------------------------------

OrtStatus *ORT_API_CALL CreateEnv(OrtLoggingLevel level, const char *log_id, OrtEnv **out) noexcept {
    Lock l;
    if (OrtStatus *f = enter(FAKE_ORT_CREATE_ENV, l)) return f;
    State &s = S();
    s.env_level = level;
    s.env_log_id = log_id ? log_id : "";
    *out = track(s, FAKE_ORT_ENV, new OrtEnv{level, s.env_log_id});
    return nullptr;
}

OrtStatus *ORT_API_CALL CreateCpuMemoryInfo(OrtAllocatorType type, OrtMemType mem_type,
                                            OrtMemoryInfo **out) noexcept {
    Lock l;
    if (OrtStatus *f = enter(FAKE_ORT_CREATE_CPU_MEMORY_INFO, l)) return f;
    State &s = S();
    s.mem_allocator = type;
    s.mem_type = mem_type;
    *out = track(s, FAKE_ORT_MEMORY_INFO, new OrtMemoryInfo{type, mem_type});
    return nullptr;
}

OrtStatus *ORT_API_CALL CreateSessionOptions(OrtSessionOptions **out) noexcept {
    Lock l;
    if (OrtStatus *f = enter(FAKE_ORT_CREATE_SESSION_OPTIONS, l)) return f;
    *out = track(S(), FAKE_ORT_SESSION_OPTIONS, new OrtSessionOptions{});
    return nullptr;
}

// The common body of the four option setters. Options that are not live count as misuse, yet the
// call reports success and records nothing.
OrtStatus *set_option(fake_ort_op op, OrtSessionOptions *o, const char *name, const std::string &entry) {
    Lock l;
    if (OrtStatus *f = enter(op, l)) return f;
    if (!is_live(S(), o, FAKE_ORT_SESSION_OPTIONS, name)) return nullptr;
    if (!o->log.empty()) o->log += ' ';
    o->log += entry;
    return nullptr;
}

OrtStatus *ORT_API_CALL SetIntraOpNumThreads(OrtSessionOptions *o, int n) noexcept {
    return set_option(FAKE_ORT_SET_INTRA_OP_NUM_THREADS, o, "SetIntraOpNumThreads",
                      "intra=" + std::to_string(n));
}

OrtStatus *ORT_API_CALL SetInterOpNumThreads(OrtSessionOptions *o, int n) noexcept {
    return set_option(FAKE_ORT_SET_INTER_OP_NUM_THREADS, o, "SetInterOpNumThreads",
                      "inter=" + std::to_string(n));
}

OrtStatus *ORT_API_CALL SetSessionExecutionMode(OrtSessionOptions *o, ExecutionMode mode) noexcept {
    // A value outside the two known modes is recorded as text, so that a test can see it, and is
    // not refused.
    const char *text = mode == ORT_PARALLEL ? "mode=parallel"
                       : mode == ORT_SEQUENTIAL ? "mode=sequential"
                                                : "mode=invalid";
    return set_option(FAKE_ORT_SET_SESSION_EXECUTION_MODE, o, "SetSessionExecutionMode", text);
}

OrtStatus *ORT_API_CALL AddSessionConfigEntry(OrtSessionOptions *o, const char *key,
                                              const char *value) noexcept {
    return set_option(FAKE_ORT_ADD_SESSION_CONFIG_ENTRY, o, "AddSessionConfigEntry",
                      std::string(key) + "=" + value);
}

OrtStatus *ORT_API_CALL DisableCpuMemArena(OrtSessionOptions *o) noexcept {
    return set_option(FAKE_ORT_DISABLE_CPU_MEM_ARENA, o, "DisableCpuMemArena", "cpu_arena=off");
}

OrtStatus *ORT_API_CALL CreateRunOptions(OrtRunOptions **out) noexcept {
    Lock l;
    if (OrtStatus *f = enter(FAKE_ORT_CREATE_RUN_OPTIONS, l)) return f;
    *out = track(S(), FAKE_ORT_RUN_OPTIONS, new OrtRunOptions{});
    return nullptr;
}

OrtStatus *ORT_API_CALL AddRunConfigEntry(OrtRunOptions *o, const char *key, const char *value) noexcept {
    Lock l;
    if (OrtStatus *f = enter(FAKE_ORT_ADD_RUN_CONFIG_ENTRY, l)) return f;
    if (!is_live(S(), o, FAKE_ORT_RUN_OPTIONS, "AddRunConfigEntry")) return nullptr;
    if (!o->log.empty()) o->log += ' ';
    o->log += std::string(key) + "=" + value;
    return nullptr;
}

OrtStatus *ORT_API_CALL CreateSession(const OrtEnv *env, const char *path,
                                      const OrtSessionOptions *options, OrtSession **out) noexcept {
    call_hook(FAKE_ORT_CREATE_SESSION);
    State &s = S();
    Lock l(s.mu);
    // Unlike operations that use enter and return at once, a failing call here still checks its
    // arguments and is added to the session records.
    OrtStatus *f = count_and_fail(s, FAKE_ORT_CREATE_SESSION);
    // The result is not used: a dead environment is recorded as misuse, and the call goes on.
    is_live(s, env, FAKE_ORT_ENV, "CreateSession(env)");
    const bool options_live = is_live(s, options, FAKE_ORT_SESSION_OPTIONS, "CreateSession(options)");
    // The options text is copied, since the caller may release the options right after this call.
    // It is read only if they are live.
    s.sessions.push_back({path, options_live ? options->log : std::string()});
    const std::string file = last_component(path);
    // The file rule is tried only if the operation's rule gave nothing. Making a second status
    // would lose the first, which would then stay live for good.
    if (!f && s.fail_file_active && file == s.fail_file)
        f = make_status(s, s.fail_file_has_message, s.fail_file_message);
    if (f) return f;
    *out = track(s, FAKE_ORT_SESSION, new OrtSession{file});
    return nullptr;
}

OrtStatus *ORT_API_CALL CreateTensorWithDataAsOrtValue(const OrtMemoryInfo *info, void *data, size_t len,
                                                       const int64_t *shape, size_t shape_len,
                                                       ONNXTensorElementDataType type,
                                                       OrtValue **out) noexcept {
    Lock l;
    if (OrtStatus *f = enter(FAKE_ORT_CREATE_TENSOR, l)) return f;
    State &s = S();
    is_live(s, info, FAKE_ORT_MEMORY_INFO, "CreateTensorWithDataAsOrtValue(info)");
    std::vector<int64_t> dims(shape, shape + shape_len);
    // Eight is the number of dimensions that fake_ort_run_input copies out.
    bool ok = data != nullptr && shape_len <= 8;
    for (int64_t d : dims) ok = ok && d >= 0;
    // The length is in bytes and must match exactly: int64 data of shape [1, 4] needs 32. The sign
    // check comes first, so a negative dimension never reaches the product. A mismatch is
    // recorded, but the value is still made.
    if (!ok || len != static_cast<size_t>(element_count(dims)) * element_size(type))
        misuse(s, "CreateTensorWithDataAsOrtValue: data, shape and length disagree");
    *out = track(s, FAKE_ORT_VALUE, new OrtValue{type, dims, data, {}});
    return nullptr;
}

// The output the named tensor gets, before any override; false if unknown.
bool output_shape(const std::string &name, const RunRecord &run, std::vector<int64_t> *dims) {
    using namespace ov_contract;
    for (const Model *m : kModels) {
        if (name != m->output->name) continue;
        // The free dimension follows the first input's: input_ids [1, n].
        int64_t n = -1;
        // Both the name and the rank have to match. An input_ids of shape [1, 7] gives n = 7, and
        // without a match n stays -1.
        for (const InputRecord &in : run.inputs)
            if (in.name == m->inputs[0].name && in.dims.size() == static_cast<size_t>(m->inputs[0].rank))
                n = in.dims[m->inputs[0].rank - 1];
        dims->clear();
        for (int d = 0; d < m->output->rank; d++) {
            const Dim &dim = m->output->dims[d];
            // A free dimension with no input to take it from makes the output unknown, and Run
            // then fails with a status.
            if (dim.sym && n < 0) return false;
            dims->push_back(dim_size(dim, n));
        }
        return true;
    }
    return false;
}

// A pure mixing function: the same input gives the same result on every machine, and neighbouring
// inputs give unrelated ones.
uint64_t splitmix64(uint64_t z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Element i of the Run with record index run: sign, exponent (2^-3 to 2^0)
// and mantissa from one hash.
void fill_pattern(OrtValue *v, uint64_t seed, int run) {
    float *p = reinterpret_cast<float *>(v->owned.data());
    const size_t n = v->owned.size() / sizeof(float);
    for (size_t i = 0; i < n; i++) {
        // The run number goes into the upper 32 bits and the element index is added below, so the
        // inputs of two runs do not overlap while an output has fewer than 2^32 elements.
        const uint64_t z = splitmix64(seed + (static_cast<uint64_t>(run) << 32) + i);
        // Bit 63 gives the sign, bits 23 and 24 the exponent and the low 23 bits the mantissa.
        // With the float bias of 127, exponents 124 to 127 mean 2^-3 to 2^0, so magnitudes run
        // from 0.125 to just under 2. Zero, infinity and NaN cannot occur.
        const uint32_t bits = static_cast<uint32_t>(z >> 63) << 31 |
                              static_cast<uint32_t>(124 + ((z >> 23) & 3)) << 23 |
                              static_cast<uint32_t>(z & 0x7fffff);
        std::memcpy(&p[i], &bits, 4);
    }
}

// Fills a float, int64 or double output with one value. Other types keep the zeros that resize put
// there.
void fill(OrtValue *v, float value) {
    const size_t n = v->owned.size() / element_size(v->type);
    switch (v->type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: {
        float *p = reinterpret_cast<float *>(v->owned.data());
        for (size_t i = 0; i < n; i++) p[i] = value;
        break;
    }
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: {
        int64_t *p = reinterpret_cast<int64_t *>(v->owned.data());
        // The conversion drops the fraction, so an output value of 1.5 becomes 1.
        for (size_t i = 0; i < n; i++) p[i] = static_cast<int64_t>(value);
        break;
    }
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: {
        double *p = reinterpret_cast<double *>(v->owned.data());
        for (size_t i = 0; i < n; i++) p[i] = value;
        break;
    }
    default: break;  // zeros
    }
}

OrtStatus *ORT_API_CALL Run(OrtSession *session, const OrtRunOptions *run_options,
                            const char *const *input_names,
                            const OrtValue *const *inputs, size_t input_len,
                            const char *const *output_names, size_t output_len,
                            OrtValue **outputs) noexcept {
    call_hook(FAKE_ORT_RUN);
    State &s = S();
    Lock l(s.mu);
    const int n = ++s.calls[FAKE_ORT_RUN];
    const int index = static_cast<int>(s.runs.size());
    s.runs.emplace_back();
    RunRecord &rec = s.runs.back();
    const bool session_live = is_live(s, session, FAKE_ORT_SESSION, "Run(session)");
    rec.model = session_live ? session->file : std::string();
    if (run_options && is_live(s, run_options, FAKE_ORT_RUN_OPTIONS, "Run(run options)"))
        rec.options = run_options->log;
    for (size_t i = 0; i < input_len; i++) {
        InputRecord in;
        in.name = input_names[i] ? input_names[i] : "";
        if (is_live(s, inputs[i], FAKE_ORT_VALUE, "Run(input)")) {
            const OrtValue *v = inputs[i];
            in.type = v->type;
            in.dims = v->dims;
            in.byte_len = static_cast<size_t>(element_count(v->dims)) * element_size(v->type);
            const unsigned char *bytes = static_cast<const unsigned char *>(v->data);
            in.checksum = fnv1a(bytes, in.byte_len);
            if (in.byte_len <= 65536 || s.keep_all) {
                in.has_copy = true;
                in.copy.assign(bytes, bytes + in.byte_len);
            }
        }
        rec.inputs.push_back(std::move(in));
    }
    const bool outputs_ok = output_len == 1 && output_names && output_names[0] && outputs && !outputs[0];
    if (!outputs_ok) misuse(s, "Run: expected one output name and one null output slot");
    rec.output = outputs_ok ? output_names[0] : "";
    s.in_flight++;

    if (s.park_active && (s.park_any_model || rec.model == s.park_model)) {
        const int match = ++s.park_matches;
        if (s.park_nth == 0 || match == s.park_nth) {
            s.parked.push_back(index);
            s.cv.notify_all();
            s.cv.wait(l, [&] { return s.let_go.count(index) != 0; });
            s.let_go.erase(index);
        }
    }

    OrtStatus *f = nullptr;
    const FailRule &r = s.fail[FAKE_ORT_RUN];
    if (r.active && (r.nth == 0 ? n > r.base : n == r.base + r.nth))
        f = make_status(s, r.has_message, r.message);
    std::vector<int64_t> dims;
    int type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    if (!f && !output_shape(rec.output, rec, &dims))
        f = make_status(s, true, "fake: no rule for output " + rec.output);
    if (!f && !outputs_ok) f = make_status(s, true, "fake: bad output arguments");
    if (f) {
        s.in_flight--;
        return f;
    }
    const int ask = ++s.output_asks[rec.output];
    for (const OutputOverride &o : s.overrides)
        if (o.name == rec.output && (o.nth == 0 ? ask > o.base : ask == o.base + o.nth)) {
            type = o.type;
            dims = o.dims;
        }
    const float value = s.output_value;
    const bool pattern = s.pattern && type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    const uint64_t pattern_seed = s.pattern_seed;
    const bool keep = s.keep_all;
    l.unlock();

    // Outputs can be large; make them outside the lock.
    OrtValue *v = new OrtValue{type, dims, nullptr, {}};
    v->owned.resize(static_cast<size_t>(element_count(dims)) * element_size(type));
    v->data = v->owned.data();
    if (pattern)
        fill_pattern(v, pattern_seed, index);
    else
        fill(v, value);

    l.lock();
    if (keep && static_cast<size_t>(index) < s.runs.size()) {
        s.runs[index].has_output_copy = true;
        s.runs[index].output_copy = v->owned;
    }
    outputs[0] = track(s, FAKE_ORT_VALUE, v);
    s.in_flight--;
    return nullptr;
}

OrtStatus *ORT_API_CALL GetTensorMutableData(OrtValue *value, void **out) noexcept {
    Lock l;
    if (OrtStatus *f = enter(FAKE_ORT_GET_TENSOR_MUTABLE_DATA, l)) return f;
    // A value that is not live is recorded as misuse. The call still reports success and leaves
    // *out as it was; the getters below do the same.
    if (is_live(S(), value, FAKE_ORT_VALUE, "GetTensorMutableData")) *out = value->data;
    return nullptr;
}

OrtStatus *ORT_API_CALL GetTensorTypeAndShape(const OrtValue *value, OrtTensorTypeAndShapeInfo **out) noexcept {
    Lock l;
    if (OrtStatus *f = enter(FAKE_ORT_GET_TENSOR_TYPE_AND_SHAPE, l)) return f;
    State &s = S();
    if (!is_live(s, value, FAKE_ORT_VALUE, "GetTensorTypeAndShape")) return nullptr;
    *out = track(s, FAKE_ORT_TYPE_SHAPE_INFO, new OrtTensorTypeAndShapeInfo{value->type, value->dims});
    return nullptr;
}

OrtStatus *ORT_API_CALL GetTensorElementType(const OrtTensorTypeAndShapeInfo *info,
                                             ONNXTensorElementDataType *out) noexcept {
    Lock l;
    if (OrtStatus *f = enter(FAKE_ORT_GET_TENSOR_ELEMENT_TYPE, l)) return f;
    if (is_live(S(), info, FAKE_ORT_TYPE_SHAPE_INFO, "GetTensorElementType"))
        *out = static_cast<ONNXTensorElementDataType>(info->type);
    return nullptr;
}

OrtStatus *ORT_API_CALL GetTensorShapeElementCount(const OrtTensorTypeAndShapeInfo *info, size_t *out) noexcept {
    Lock l;
    if (OrtStatus *f = enter(FAKE_ORT_GET_TENSOR_SHAPE_ELEMENT_COUNT, l)) return f;
    if (is_live(S(), info, FAKE_ORT_TYPE_SHAPE_INFO, "GetTensorShapeElementCount"))
        *out = static_cast<size_t>(element_count(info->dims));
    return nullptr;
}

OrtStatus *ORT_API_CALL GetDimensionsCount(const OrtTensorTypeAndShapeInfo *info, size_t *out) noexcept {
    Lock l;
    if (OrtStatus *f = enter(FAKE_ORT_GET_DIMENSIONS_COUNT, l)) return f;
    if (is_live(S(), info, FAKE_ORT_TYPE_SHAPE_INFO, "GetDimensionsCount")) *out = info->dims.size();
    return nullptr;
}

OrtStatus *ORT_API_CALL GetDimensions(const OrtTensorTypeAndShapeInfo *info, int64_t *dims, size_t len) noexcept {
    Lock l;
    if (OrtStatus *f = enter(FAKE_ORT_GET_DIMENSIONS, l)) return f;
    State &s = S();
    if (!is_live(s, info, FAKE_ORT_TYPE_SHAPE_INFO, "GetDimensions")) return nullptr;
    if (len > info->dims.size()) misuse(s, "GetDimensions: more dimensions asked than the tensor has");
    // Copies no more than the tensor has. If the caller asked for more, the rest of its array is
    // left untouched.
    for (size_t i = 0; i < len && i < info->dims.size(); i++) dims[i] = info->dims[i];
    return nullptr;
}

const char *ORT_API_CALL GetErrorMessage(const OrtStatus *status) noexcept {
    call_hook(FAKE_ORT_GET_ERROR_MESSAGE);
    State &s = S();
    Lock l(s.mu);
    s.calls[FAKE_ORT_GET_ERROR_MESSAGE]++;
    if (!is_live(s, status, FAKE_ORT_STATUS, "GetErrorMessage")) return "";
    // The text belongs to the status and is gone after ReleaseStatus, so the library has to copy
    // it before releasing.
    return status->has_message ? status->message.c_str() : nullptr;
}

void ORT_API_CALL ReleaseEnv(OrtEnv *p) noexcept { release(FAKE_ORT_RELEASE_ENV, FAKE_ORT_ENV, p, "ReleaseEnv"); }
void ORT_API_CALL ReleaseMemoryInfo(OrtMemoryInfo *p) noexcept {
    release(FAKE_ORT_RELEASE_MEMORY_INFO, FAKE_ORT_MEMORY_INFO, p, "ReleaseMemoryInfo");
}
void ORT_API_CALL ReleaseSessionOptions(OrtSessionOptions *p) noexcept {
    release(FAKE_ORT_RELEASE_SESSION_OPTIONS, FAKE_ORT_SESSION_OPTIONS, p, "ReleaseSessionOptions");
}
void ORT_API_CALL ReleaseSession(OrtSession *p) noexcept {
    release(FAKE_ORT_RELEASE_SESSION, FAKE_ORT_SESSION, p, "ReleaseSession");
}
void ORT_API_CALL ReleaseValue(OrtValue *p) noexcept { release(FAKE_ORT_RELEASE_VALUE, FAKE_ORT_VALUE, p, "ReleaseValue"); }
void ORT_API_CALL ReleaseStatus(OrtStatus *p) noexcept {
    release(FAKE_ORT_RELEASE_STATUS, FAKE_ORT_STATUS, p, "ReleaseStatus");
}
void ORT_API_CALL ReleaseRunOptions(OrtRunOptions *p) noexcept {
    release(FAKE_ORT_RELEASE_RUN_OPTIONS, FAKE_ORT_RUN_OPTIONS, p, "ReleaseRunOptions");
}
void ORT_API_CALL ReleaseTensorTypeAndShapeInfo(OrtTensorTypeAndShapeInfo *p) noexcept {
    release(FAKE_ORT_RELEASE_TYPE_SHAPE_INFO, FAKE_ORT_TYPE_SHAPE_INFO, p, "ReleaseTensorTypeAndShapeInfo");
}

OrtApi make_table() {
    OrtApi t{};
    t.GetErrorMessage = GetErrorMessage;
    t.CreateEnv = CreateEnv;
    t.CreateSession = CreateSession;
    t.Run = Run;
    t.CreateSessionOptions = CreateSessionOptions;
    t.SetSessionExecutionMode = SetSessionExecutionMode;
    t.SetIntraOpNumThreads = SetIntraOpNumThreads;
    t.SetInterOpNumThreads = SetInterOpNumThreads;
    t.CreateTensorWithDataAsOrtValue = CreateTensorWithDataAsOrtValue;
    t.GetTensorMutableData = GetTensorMutableData;
    t.GetTensorElementType = GetTensorElementType;
    t.GetDimensionsCount = GetDimensionsCount;
    t.GetDimensions = GetDimensions;
    t.GetTensorShapeElementCount = GetTensorShapeElementCount;
    t.GetTensorTypeAndShape = GetTensorTypeAndShape;
    t.CreateCpuMemoryInfo = CreateCpuMemoryInfo;
    t.ReleaseEnv = ReleaseEnv;
    t.ReleaseStatus = ReleaseStatus;
    t.ReleaseMemoryInfo = ReleaseMemoryInfo;
    t.ReleaseSession = ReleaseSession;
    t.ReleaseValue = ReleaseValue;
    t.ReleaseTensorTypeAndShapeInfo = ReleaseTensorTypeAndShapeInfo;
    t.ReleaseSessionOptions = ReleaseSessionOptions;
    t.AddSessionConfigEntry = AddSessionConfigEntry;
    t.DisableCpuMemArena = DisableCpuMemArena;
    t.CreateRunOptions = CreateRunOptions;
    t.AddRunConfigEntry = AddRunConfigEntry;
    t.ReleaseRunOptions = ReleaseRunOptions;
    return t;
}

const OrtApi *ORT_API_CALL GetApi(uint32_t version) noexcept {
    static const OrtApi table = make_table();
    State &s = S();
    Lock l(s.mu);
    s.asked.push_back(version);
    // Null is how the runtime answers a version it does not support. Any other version gets the
    // same table.
    if (s.refuse_all || s.refused.count(version)) return nullptr;
    return &table;
}

const char *ORT_API_CALL GetVersionString() noexcept { return "fake"; }

const OrtApiBase kBase = {GetApi, GetVersionString};

}  // namespace

extern "C" const OrtApiBase *ORT_API_CALL OrtGetApiBase(void) noexcept {
    State &s = S();
    Lock l(s.mu);
    s.base_calls++;
    return &kBase;
}

// --- Control interface ---------------------------------------------------

extern "C" {

// Returns rules, counters and records to their start. Live objects and the in-flight count are
// kept. No Run may be parked at this point: its number would be dropped, and nothing could wake
// it. Pointers handed out earlier into the records become invalid.
void fake_ort_reset(void) {
    State &s = S();
    Lock l(s.mu);
    s.refuse_all = false;
    s.refused.clear();
    s.base_calls = 0;
    s.asked.clear();
    for (int i = 0; i < FAKE_ORT_OP_COUNT; i++) {
        s.calls[i] = 0;
        s.fail[i] = FailRule{};
    }
    s.fail_file_active = false;
    s.output_value = 0.0f;
    s.pattern = false;
    s.pattern_seed = 0;
    s.keep_all = false;
    s.overrides.clear();
    s.output_asks.clear();
    s.park_active = false;
    s.park_matches = 0;
    s.parked.clear();
    s.let_go.clear();
    s.hook = nullptr;
    s.hook_ctx = nullptr;
    for (int i = 0; i < FAKE_ORT_KIND_COUNT; i++) s.created[i] = s.released[i] = 0;
    s.misuse = 0;
    s.first_misuse.clear();
    s.env_level = -1;
    s.env_log_id.clear();
    s.mem_allocator = -1;
    s.mem_type = -100;
    s.sessions.clear();
    s.runs.clear();
}

void fake_ort_refuse_version(uint32_t version, int refuse) {
    State &s = S();
    Lock l(s.mu);
    if (refuse)
        s.refused.insert(version);
    else
        s.refused.erase(version);
}

void fake_ort_refuse_all_versions(int refuse) {
    State &s = S();
    Lock l(s.mu);
    s.refuse_all = refuse != 0;
    // Versions refused one by one are forgotten in both cases, also when refuse is 0.
    s.refused.clear();
}

int fake_ort_get_api_base_calls(void) {
    State &s = S();
    Lock l(s.mu);
    return s.base_calls;
}

size_t fake_ort_versions_asked(uint32_t *out, size_t cap) {
    State &s = S();
    Lock l(s.mu);
    for (size_t i = 0; i < cap && i < s.asked.size(); i++) out[i] = s.asked[i];
    // Returns the full number even if it is more than cap, so a caller can tell that the list was
    // cut short.
    return s.asked.size();
}

void fake_ort_fail(enum fake_ort_op op, int nth, const char *message) {
    State &s = S();
    Lock l(s.mu);
    FailRule &r = s.fail[op];
    r.active = true;
    // Counting starts from here: after 5 calls, an nth of 1 fails the sixth. A new rule replaces
    // the operation's previous one.
    r.base = s.calls[op];
    r.nth = nth;
    r.has_message = message != nullptr;
    r.message = message ? message : "";
}

// Every session created from a file of this name fails, in whatever directory it lies, until the
// failures are cleared.
void fake_ort_fail_session_file(const char *file_name, const char *message) {
    State &s = S();
    Lock l(s.mu);
    s.fail_file_active = true;
    s.fail_file = file_name;
    s.fail_file_has_message = message != nullptr;
    s.fail_file_message = message ? message : "";
}

void fake_ort_clear_failures(void) {
    State &s = S();
    Lock l(s.mu);
    for (FailRule &r : s.fail) r = FailRule{};
    s.fail_file_active = false;
}

void fake_ort_set_output_value(float value) {
    State &s = S();
    Lock l(s.mu);
    s.output_value = value;
    // The value and the pattern exclude each other, and the one set last is used.
    s.pattern = false;
}

void fake_ort_set_output_pattern(uint64_t seed) {
    State &s = S();
    Lock l(s.mu);
    s.pattern = true;
    s.pattern_seed = seed;
}

void fake_ort_keep_all_bytes(int keep) {
    State &s = S();
    Lock l(s.mu);
    s.keep_all = keep != 0;
}

void fake_ort_override_output(const char *output_name, int nth, int element_type, const int64_t *dims,
                              size_t ndims) {
    State &s = S();
    Lock l(s.mu);
    OutputOverride o;
    o.name = output_name;
    // Counts from the Runs that have already produced this output. A name not seen before starts
    // at 0.
    o.base = s.output_asks[o.name];
    o.nth = nth;
    o.type = element_type;
    o.dims.assign(dims, dims + ndims);
    s.overrides.push_back(std::move(o));
}

// A null model_file matches every model, and an nth of 0 parks each matching Run. The count starts
// again with every call.
void fake_ort_park(const char *model_file, int nth) {
    State &s = S();
    Lock l(s.mu);
    s.park_active = true;
    s.park_any_model = model_file == nullptr;
    s.park_model = model_file ? model_file : "";
    s.park_nth = nth;
    s.park_matches = 0;
}

int fake_ort_wait_parked(void) {
    State &s = S();
    Lock l(s.mu);
    // Gives up after 60 seconds, so that a Run which never comes fails the test and does not hang
    // it.
    if (!s.cv.wait_for(l, std::chrono::seconds(60), [&] { return !s.parked.empty(); })) return -1;
    // The Run stays in the queue: asking again gives the same number until it is let go.
    return s.parked.front();
}

// Lets the longest-parked Run continue, or does nothing if none is parked. Parking stays on for
// later ones.
void fake_ort_let_go(void) {
    State &s = S();
    Lock l(s.mu);
    if (s.parked.empty()) return;
    s.let_go.insert(s.parked.front());
    s.parked.pop_front();
    // All waiters are woken because each looks for its own number. Waking just one might reach the
    // wrong Run and leave the right one asleep.
    s.cv.notify_all();
}

// Turns parking off and frees all waiting Runs under one lock, so no Run can park in between and
// be missed.
void fake_ort_unpark(void) {
    State &s = S();
    Lock l(s.mu);
    s.park_active = false;
    for (int i : s.parked) s.let_go.insert(i);
    s.parked.clear();
    s.cv.notify_all();
}

int fake_ort_runs_in_flight(void) {
    State &s = S();
    Lock l(s.mu);
    return s.in_flight;
}

// A call that has already copied the old hook may still run it after this returns, so its context
// has to outlive such calls.
void fake_ort_set_hook(fake_ort_hook hook, void *ctx) {
    State &s = S();
    Lock l(s.mu);
    s.hook = hook;
    s.hook_ctx = ctx;
}

int fake_ort_calls(enum fake_ort_op op) {
    State &s = S();
    Lock l(s.mu);
    return s.calls[op];
}

int fake_ort_created(enum fake_ort_kind kind) {
    State &s = S();
    Lock l(s.mu);
    return s.created[kind];
}

int fake_ort_released(enum fake_ort_kind kind) {
    State &s = S();
    Lock l(s.mu);
    // Null and pointers refused as misuse are not counted, so created minus released is what
    // remains of the objects made since the reset.
    return s.released[kind];
}

int fake_ort_live(enum fake_ort_kind kind) {
    State &s = S();
    Lock l(s.mu);
    int n = 0;
    // Goes through the live map, so objects made before the last reset are counted too.
    for (const auto &e : s.live) n += e.second == kind;
    return n;
}

int fake_ort_misuse_count(void) {
    State &s = S();
    Lock l(s.mu);
    return s.misuse;
}

const char *fake_ort_first_misuse(void) {
    State &s = S();
    Lock l(s.mu);
    // Empty if there was no misuse. The pointer leads into the state and must not be used after a
    // reset.
    return s.first_misuse.c_str();
}

int fake_ort_env_log_level(void) {
    State &s = S();
    Lock l(s.mu);
    // -1 until an environment has been created.
    return s.env_level;
}

const char *fake_ort_env_log_id(void) {
    State &s = S();
    Lock l(s.mu);
    return s.env_log_id.c_str();
}

int fake_ort_memory_allocator(void) {
    State &s = S();
    Lock l(s.mu);
    return s.mem_allocator;
}

int fake_ort_memory_type(void) {
    State &s = S();
    Lock l(s.mu);
    return s.mem_type;
}

int fake_ort_session_count(void) {
    State &s = S();
    Lock l(s.mu);
    return static_cast<int>(s.sessions.size());
}

const char *fake_ort_session_path(int i) {
    State &s = S();
    Lock l(s.mu);
    return i >= 0 && static_cast<size_t>(i) < s.sessions.size() ? s.sessions[i].path.c_str() : "";
}

const char *fake_ort_session_options(int i) {
    State &s = S();
    Lock l(s.mu);
    // The options as they stood when the session was created, or an empty text for an index out of
    // range.
    return i >= 0 && static_cast<size_t>(i) < s.sessions.size() ? s.sessions[i].options.c_str() : "";
}

int fake_ort_run_count(void) {
    State &s = S();
    Lock l(s.mu);
    // Includes Runs that failed and those still in flight.
    return static_cast<int>(s.runs.size());
}

const char *fake_ort_run_model(int run) {
    State &s = S();
    Lock l(s.mu);
    return run >= 0 && static_cast<size_t>(run) < s.runs.size() ? s.runs[run].model.c_str() : "";
}

const char *fake_ort_run_output_name(int run) {
    State &s = S();
    Lock l(s.mu);
    return run >= 0 && static_cast<size_t>(run) < s.runs.size() ? s.runs[run].output.c_str() : "";
}

const char *fake_ort_run_options(int run) {
    State &s = S();
    Lock l(s.mu);
    return run >= 0 && static_cast<size_t>(run) < s.runs.size() ? s.runs[run].options.c_str() : "";
}

int fake_ort_run_input_count(int run) {
    State &s = S();
    Lock l(s.mu);
    // -1 for an unknown run, which keeps it apart from a run without inputs.
    return run >= 0 && static_cast<size_t>(run) < s.runs.size()
               ? static_cast<int>(s.runs[run].inputs.size())
               : -1;
}

// Fills out and returns 0, or returns -1 and leaves it alone if there is no such run or input. The
// name and data pointers lead into the record and hold until a reset.
int fake_ort_run_input(int run, int i, struct fake_ort_input *out) {
    State &s = S();
    Lock l(s.mu);
    if (run < 0 || static_cast<size_t>(run) >= s.runs.size()) return -1;
    const RunRecord &r = s.runs[run];
    if (i < 0 || static_cast<size_t>(i) >= r.inputs.size()) return -1;
    const InputRecord &in = r.inputs[i];
    out->name = in.name.c_str();
    out->element_type = in.type;
    out->ndims = in.dims.size();
    // Dimensions past the tensor's rank are set to 0, so nothing from an earlier use of the struct
    // remains.
    for (size_t k = 0; k < 8; k++) out->dims[k] = k < in.dims.size() ? in.dims[k] : 0;
    out->byte_len = in.byte_len;
    out->checksum = in.checksum;
    // Null if only the checksum was kept.
    out->data = in.has_copy ? in.copy.data() : nullptr;
    return 0;
}

const void *fake_ort_run_output(int run, size_t *byte_len) {
    State &s = S();
    Lock l(s.mu);
    *byte_len = 0;
    // Null with a length of 0 if the run is unknown, failed, has not finished, or ran without
    // keep_all.
    if (run < 0 || static_cast<size_t>(run) >= s.runs.size() || !s.runs[run].has_output_copy) return nullptr;
    *byte_len = s.runs[run].output_copy.size();
    return s.runs[run].output_copy.data();
}

}  // extern "C"
