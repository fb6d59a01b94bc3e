// ovtune's binding of ONNX Runtime: the runtime's function table, what it
// hands out and how its failures become the last-error text, and one model
// run on the caller's tensors. The core makes the sessions with it
// (ovtune_core.cpp's create_session) and runs the three models through it.
//
//   table      ort_api, ort_api_version
//   failures   the owners (Status, Value, InfoRelease), ort_ok, drop_status
//   tensors    element_count, byte_length, element_type
//   a run      type_name, format_shape, check_output, ort_run

#include "ovtune_ort.h"
#include "ovtune_util.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace ov_contract;

namespace {
std::atomic<uint32_t> g_api_version{0};
}

const OrtApi *ort_api() {
    // Two host threads may negotiate at once; both end up with the same table.
    static std::atomic<const OrtApi *> api{nullptr};
    const OrtApi *cached = api.load(std::memory_order_acquire);
    if (cached) return cached;
    // Down to 5, the first table with every function called here: the newest
    // of them, AddSessionConfigEntry, came with version 5. An older table
    // would be called past its end.
    static const uint32_t versions[] = {27, 17, 16, 15, 14, 13, 12, 11, 10, 8, 7, 5};
    for (uint32_t v : versions) {
        const OrtApi *found = OrtGetApiBase()->GetApi(v);
        if (found) g_api_version.store(v, std::memory_order_relaxed);
        api.store(found, std::memory_order_release);
        if (found) return found;
    }
    return nullptr;
}

uint32_t ort_api_version() {
    return ort_api() ? g_api_version.load(std::memory_order_relaxed) : 0;
}

namespace {

// Owners of what the runtime hands out, released through its own table.
struct StatusRelease {
    void operator()(OrtStatus *s) const { ort_api()->ReleaseStatus(s); }
};
struct ValueRelease {
    void operator()(OrtValue *v) const { ort_api()->ReleaseValue(v); }
};
struct InfoRelease {
    void operator()(OrtTensorTypeAndShapeInfo *i) const { ort_api()->ReleaseTensorTypeAndShapeInfo(i); }
};
using Status = std::unique_ptr<OrtStatus, StatusRelease>;
using Value = std::unique_ptr<OrtValue, ValueRelease>;

}  // namespace

// True for success; otherwise sets the error from the runtime's text, naming
// the call.
bool ort_ok(OrtStatus *status, const char *what) {
    const Status owned(status);
    if (!owned) return true;
    const char *msg = ort_api()->GetErrorMessage(owned.get());
    set_err("%s: %s", what, msg ? msg : "unknown");
    return false;
}

// The option setters' results are deliberately not acted on; a failure status
// is still released so that it does not leak.
void drop_status(OrtStatus *status) { Status{status}; }

int64_t element_count(const TensorArg &t) {
    int64_t n = 1;
    for (int32_t i = 0; i < t.ndims; i++) n *= t.dims[i];
    return n;
}

size_t byte_length(const TensorArg &t) {
    return static_cast<size_t>(element_count(t)) * (t.type == Elem::I64 ? 8 : 4);
}

ONNXTensorElementDataType element_type(Elem type) {
    return type == Elem::I64 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}

namespace {

const char *type_name(ONNXTensorElementDataType t) {
    switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    default: return "other";
    }
}

void format_shape(char *buf, size_t cap, const int64_t *dims, size_t n) {
    size_t used = static_cast<size_t>(snprintf(buf, cap, "["));
    for (size_t i = 0; i < n && used < cap; i++)
        used += static_cast<size_t>(snprintf(buf + used, cap - used, i ? ",%lld" : "%lld",
                                             static_cast<long long>(dims[i])));
    if (used < cap) snprintf(buf + used, cap - used, "]");
}

// The runtime's output must hold what the caller declared, or the copy would
// read past the runtime's buffer.
int check_output(OrtValue *value, const TensorArg &want) {
    const OrtApi *api = ort_api();
    OrtTensorTypeAndShapeInfo *made = nullptr;
    if (!ort_ok(api->GetTensorTypeAndShape(value, &made), "GetTensorTypeAndShape(out)")) return -1;
    const std::unique_ptr<OrtTensorTypeAndShapeInfo, InfoRelease> info(made);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t ndims = 0;
    int64_t dims[8] = {0};
    drop_status(api->GetTensorElementType(info.get(), &type));
    drop_status(api->GetDimensionsCount(info.get(), &ndims));
    const size_t kept = ndims < 8 ? ndims : 8;
    drop_status(api->GetDimensions(info.get(), dims, kept));
    // The whole shape, not the element count: the same count in another
    // arrangement ([1,1024,n] for [1,n,1024]) would be copied as garbage.
    bool same = type == element_type(want.type) && ndims == static_cast<size_t>(want.ndims);
    for (size_t i = 0; same && i < ndims; i++) same = dims[i] == want.dims[i];
    if (same) return 0;
    char got_shape[160], want_shape[160];
    format_shape(got_shape, sizeof got_shape, dims, kept);
    format_shape(want_shape, sizeof want_shape, want.dims, static_cast<size_t>(want.ndims));
    set_err("output %s: the model produced %s %s, expected %s %s", want.name, type_name(type),
            got_shape, type_name(element_type(want.type)), want_shape);
    return -1;
}

}  // namespace

int ort_run(const OrtMemoryInfo *mem, OrtSession *session, const TensorArg *inputs,
            uint32_t n_inputs, const TensorArg *output, const OrtRunOptions *run_options) {
    const OrtApi *api = ort_api();
    if (n_inputs > kMaxRunInputs) {
        set_err("ort_run: %u inputs, at most %d", n_inputs, kMaxRunInputs);
        return -1;
    }
    const char *in_names[kMaxRunInputs];
    OrtValue *in_values[kMaxRunInputs];
    Value owned[kMaxRunInputs];
    for (uint32_t i = 0; i < n_inputs; i++) {
        const TensorArg &in = inputs[i];
        in_names[i] = in.name;
        OrtValue *made = nullptr;
        if (!ort_ok(api->CreateTensorWithDataAsOrtValue(mem, in.data, byte_length(in), in.dims,
                                                        static_cast<size_t>(in.ndims),
                                                        element_type(in.type), &made),
                    "CreateTensorWithDataAsOrtValue(in)"))
            return -1;
        owned[i].reset(made);
        in_values[i] = made;
    }
    OrtValue *made = nullptr;
    const bool ran = ort_ok(
        api->Run(session, run_options, in_names, in_values, n_inputs, &output->name, 1, &made), "OrtRun");
    const Value out(made);
    if (!ran || check_output(out.get(), *output) != 0) return -1;
    void *src = nullptr;
    if (!ort_ok(api->GetTensorMutableData(out.get(), &src), "GetTensorMutableData(out)")) return -1;
    memcpy(output->data, src, byte_length(*output));
    return 0;
}
