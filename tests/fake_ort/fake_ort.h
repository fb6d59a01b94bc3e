/* Control interface of the stand-in ONNX Runtime (libonnxruntime.so.1 built
 * from fake_ort.cpp). A test executable links both libovtune and the stand-in;
 * the library then reaches the stand-in's OrtGetApiBase, and the test steers
 * and inspects it through these functions.
 *
 * What the stand-in does by default: accepts every API version; creates every
 * object; CreateSession reads no file; Run answers the output names
 *   "last_hidden_state"  float [1, n, 1024], n = dims[1] of input "input_ids"
 *   "noise_pred"         float [2, 645, 64]
 *   "waveform"           float [1, 2, 1320960]
 * with every element 0 (see fake_ort_set_output_value and
 * fake_ort_set_output_pattern) and fails any other.
 *
 * Counting: "nth" arguments are 1-based and count calls made after the
 * setting call; 0 means every call from then on. Record indices are 0-based
 * and count from the last fake_ort_reset. Every function may be called from
 * any thread. Returned strings stay valid until the next reset (the env's log
 * id until the next CreateEnv).
 *
 * Misuse: calls the real runtime would reject or that would crash it (a
 * release of an object that is not live or of another kind, a tensor whose
 * byte length does not match its shape, Run with a non-null output slot, ...)
 * are counted as misuse; tests expect none. */
#ifndef FAKE_ORT_H
#define FAKE_ORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum fake_ort_op {
    FAKE_ORT_CREATE_ENV,
    FAKE_ORT_CREATE_CPU_MEMORY_INFO,
    FAKE_ORT_CREATE_SESSION_OPTIONS,
    FAKE_ORT_SET_INTRA_OP_NUM_THREADS,
    FAKE_ORT_SET_INTER_OP_NUM_THREADS,
    FAKE_ORT_SET_SESSION_EXECUTION_MODE,
    FAKE_ORT_ADD_SESSION_CONFIG_ENTRY,
    FAKE_ORT_DISABLE_CPU_MEM_ARENA,
    FAKE_ORT_CREATE_SESSION,
    FAKE_ORT_CREATE_TENSOR, /* CreateTensorWithDataAsOrtValue */
    FAKE_ORT_RUN,
    FAKE_ORT_GET_TENSOR_MUTABLE_DATA,
    FAKE_ORT_GET_TENSOR_TYPE_AND_SHAPE,
    FAKE_ORT_GET_TENSOR_ELEMENT_TYPE,
    FAKE_ORT_GET_TENSOR_SHAPE_ELEMENT_COUNT,
    FAKE_ORT_GET_DIMENSIONS_COUNT,
    FAKE_ORT_GET_DIMENSIONS,
    FAKE_ORT_CREATE_RUN_OPTIONS,
    FAKE_ORT_ADD_RUN_CONFIG_ENTRY,
    /* The operations below cannot be made to fail. */
    FAKE_ORT_GET_ERROR_MESSAGE,
    FAKE_ORT_RELEASE_ENV,
    FAKE_ORT_RELEASE_MEMORY_INFO,
    FAKE_ORT_RELEASE_SESSION_OPTIONS,
    FAKE_ORT_RELEASE_SESSION,
    FAKE_ORT_RELEASE_VALUE,
    FAKE_ORT_RELEASE_STATUS,
    FAKE_ORT_RELEASE_TYPE_SHAPE_INFO,
    FAKE_ORT_RELEASE_RUN_OPTIONS,
    FAKE_ORT_OP_COUNT
};

enum fake_ort_kind {
    FAKE_ORT_ENV,
    FAKE_ORT_MEMORY_INFO,
    FAKE_ORT_SESSION_OPTIONS,
    FAKE_ORT_SESSION,
    FAKE_ORT_VALUE,
    FAKE_ORT_STATUS,
    FAKE_ORT_TYPE_SHAPE_INFO,
    FAKE_ORT_RUN_OPTIONS,
    FAKE_ORT_KIND_COUNT
};

/* Forgets every setting and record and zeroes every counter. Objects still
 * live stay valid and counted by fake_ort_live. Not while a Run is parked. */
void fake_ort_reset(void);

/* --- API negotiation ---------------------------------------------------- */
void fake_ort_refuse_version(uint32_t version, int refuse);
void fake_ort_refuse_all_versions(int refuse); /* also clears single refusals */
int fake_ort_get_api_base_calls(void);
/* Copies up to cap of the versions asked of GetApi, in order; returns how many were asked. */
size_t fake_ort_versions_asked(uint32_t *out, size_t cap);

/* --- Failures ------------------------------------------------------------- */
/* The nth call of op (0: every call) returns a failure status with message,
 * or with no message at all when message is null. One rule per op; a later
 * setting replaces it. */
void fake_ort_fail(enum fake_ort_op op, int nth, const char *message);
/* Every CreateSession whose path's last component is file_name fails. */
void fake_ort_fail_session_file(const char *file_name, const char *message);
void fake_ort_clear_failures(void);

/* --- Outputs -------------------------------------------------------------- */
/* Every element of every output Run makes from now on (float outputs; other
 * element types get the value converted). */
void fake_ort_set_output_value(float value);
/* The nth Run (0: every Run) that asks for output_name makes it with this
 * element type (ONNXTensorElementDataType code) and shape instead. */
void fake_ort_override_output(const char *output_name, int nth, int element_type,
                              const int64_t *dims, size_t ndims);
/* From now on, until fake_ort_set_output_value, every float output holds a
 * pattern instead of one value: element i of the Run with record index r is
 * the float whose bits come from splitmix64 of seed + (r << 32) + i, with a
 * random sign and 23-bit mantissa and a magnitude in [1/8, 2). Two Runs, or
 * the two batches of one output, so hold unrelated values, each with a full
 * mantissa. */
void fake_ort_set_output_pattern(uint64_t seed);

/* --- Parking and hooks ---------------------------------------------------- */
/* Runs on sessions made from model_file (a file name such as
 * "onnx_transformer.onnx"; null: any session) park: the nth such Run from
 * now (0: every one) waits inside Run until the test lets it go. Parking
 * happens after the Run is recorded and before it fails or makes output. */
void fake_ort_park(const char *model_file, int nth);
/* Waits until a Run is parked; returns its record index, or -1 if none
 * parked within 60 seconds (a safety net, not a measurement). */
int fake_ort_wait_parked(void);
/* Lets the oldest parked Run go on. */
void fake_ort_let_go(void);
/* Ends parking and lets every parked Run go. */
void fake_ort_unpark(void);
/* Runs that have started and not yet returned. */
int fake_ort_runs_in_flight(void);

/* Called at the start of every operation, on the calling thread, with no
 * lock of the stand-in held (it may call any fake_ort_ function, and the
 * library's exported functions). Null removes it. */
typedef void (*fake_ort_hook)(enum fake_ort_op op, void *ctx);
void fake_ort_set_hook(fake_ort_hook hook, void *ctx);

/* --- Counters ------------------------------------------------------------- */
int fake_ort_calls(enum fake_ort_op op);
int fake_ort_created(enum fake_ort_kind kind);
int fake_ort_released(enum fake_ort_kind kind);
int fake_ort_live(enum fake_ort_kind kind); /* across resets */
int fake_ort_misuse_count(void);
/* The first misuse's description ("" if none); valid until the next reset. */
const char *fake_ort_first_misuse(void);

/* --- Records -------------------------------------------------------------- */
/* The last environment and memory description created. */
int fake_ort_env_log_level(void);      /* -1 before any */
const char *fake_ort_env_log_id(void); /* "" before any */
int fake_ort_memory_allocator(void);   /* OrtAllocatorType, -1 before any */
int fake_ort_memory_type(void);        /* OrtMemType, -100 before any */

/* Every CreateSession call, failed ones included. */
int fake_ort_session_count(void);
const char *fake_ort_session_path(int i);
/* The options the session was created with, as the successful setter calls
 * made them, in order, separated by blanks: "intra=0", "inter=1",
 * "mode=parallel" or "mode=sequential", "<key>=<value>", "cpu_arena=off". */
const char *fake_ort_session_options(int i);

struct fake_ort_input {
    const char *name;
    int element_type; /* ONNXTensorElementDataType code */
    size_t ndims;
    int64_t dims[8];
    size_t byte_len;
    uint64_t checksum;  /* FNV-1a 64 of the bytes */
    const void *data;   /* a copy of the bytes if byte_len <= 65536 or all are kept, else null */
};

/* From now on every Run keeps a copy of every input, whatever its size, and
 * of the output it makes (see fake_ort_run_output). */
void fake_ort_keep_all_bytes(int keep);

/* Every Run call, failed ones included. */
int fake_ort_run_count(void);
/* The file name of the session's model ("onnx_transformer.onnx"), or "" past the end. */
const char *fake_ort_run_model(int run);
const char *fake_ort_run_output_name(int run);
/* The entries of the run options the Run was given, "<key>=<value>"
 * separated by blanks; "" without options or past the end. */
const char *fake_ort_run_options(int run);
int fake_ort_run_input_count(int run);
/* Fills *out and returns 0, or returns -1 past the end. Strings and data
 * stay valid until the next reset. */
int fake_ort_run_input(int run, int i, struct fake_ort_input *out);
/* The output's bytes as the Run made them, with their count in *byte_len;
 * null if the Run made none or ran before fake_ort_keep_all_bytes. Valid
 * until the next reset. */
const void *fake_ort_run_output(int run, size_t *byte_len);

#ifdef __cplusplus
}
#endif

#endif
