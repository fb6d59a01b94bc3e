// Private to the library: the binding of ONNX Runtime (ovtune_ort.cpp). The
// core makes its sessions and runs its models through it; the pipeline's
// tensors are TensorArgs over the caller's memory. Nothing here is exported.
#ifndef OVTUNE_ORT_H
#define OVTUNE_ORT_H

#include "ovtune_contract.h"

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>

// The runtime's function table, the newest version it offers of those the
// library can use; null when it offers none.
const OrtApi *ort_api();

// The version of the table ort_api found (0: none), for the calls that came
// after the oldest version the library accepts.
uint32_t ort_api_version();

// Releases session options through the runtime's table, for a unique_ptr.
struct OptionsRelease {
    void operator()(OrtSessionOptions *o) const { ort_api()->ReleaseSessionOptions(o); }
};

// True for success; otherwise sets the error from the runtime's text, naming
// the call, and releases the status.
bool ort_ok(OrtStatus *status, const char *what);

// Releases a status whose outcome is deliberately not acted on.
void drop_status(OrtStatus *status);

// A tensor of the contract with its data and the prompt's dimensions.
struct TensorArg {
    const char *name;
    void *data;
    ov_contract::Elem type;
    int64_t dims[8];
    int32_t ndims;
};

int64_t element_count(const TensorArg &t);
size_t byte_length(const TensorArg &t);
ONNXTensorElementDataType element_type(ov_contract::Elem type);

// One model run: inputs over the caller's memory (described by mem), the one
// output checked against `output` and copied into its data; run_options may
// be null. 0, or -1 with the error set.
int ort_run(const OrtMemoryInfo *mem, OrtSession *session, const TensorArg *inputs, uint32_t n_inputs,
            const TensorArg *output, const OrtRunOptions *run_options = nullptr);

#endif
