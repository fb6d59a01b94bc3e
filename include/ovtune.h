/*
 * ovtune: local text-to-audio.
 *
 * Load a model directory once, generate clips from text prompts, unload.
 * Each generation writes a stereo 44.1 kHz 32-bit float WAV file named
 * "out_<seed>.wav" in the process's current directory and returns a one-line
 * JSON record: {"wav":"out_42.wav","seconds":10,"seed":42,"took_s":1.5}
 *
 * Every text the library returns points into storage it owns; never free it.
 * The version and the record live as long as the process, a thread's
 * last-error text as long as that thread.
 */
#ifndef OVTUNE_H
#define OVTUNE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The version, written only here: the build reads it from these lines. */
#define OVTUNE_VERSION_MAJOR 1
#define OVTUNE_VERSION_MINOR 0
#define OVTUNE_VERSION_PATCH 0
/* The same as text. */
#define OVTUNE_VERSION_STRING                  \
    OVTUNE_VERSION_TEXT_(OVTUNE_VERSION_MAJOR) "." \
    OVTUNE_VERSION_TEXT_(OVTUNE_VERSION_MINOR) "." \
    OVTUNE_VERSION_TEXT_(OVTUNE_VERSION_PATCH)
#define OVTUNE_VERSION_TEXT_(n) OVTUNE_VERSION_QUOTE_(n)
#define OVTUNE_VERSION_QUOTE_(n) #n

/* Limits and texts a host acts on, fixed in the library. */
/* The shortest and the longest clip ovtune_generate makes, in whole seconds. */
#define OVTUNE_MIN_SECONDS 5
#define OVTUNE_MAX_SECONDS 30
/* The most bytes of a prompt ovtune_generate reads; it cuts a longer one
 * silently, even inside a multi-byte character. */
#define OVTUNE_MAX_PROMPT_BYTES 1023
/* The five files ovtune_load reads from a model directory, as an array's
 * initializer: const char *files[] = {OVTUNE_MODEL_FILES}; */
#define OVTUNE_MODEL_FILES                                                   \
    "onnx_text_encoder.onnx", "onnx_transformer.onnx", "onnx_vae_decode.onnx", \
    "ovtune_small.bin", "tokenizer.json"
/* Marks ovtune_progress() passes on the way: the call accepted, the prompt
 * tokenized, the text encoded (sampling begins; each of its steps raises the
 * value), sampling done (decoding and writing), the record ready. A fast
 * generation may pass a mark before anyone reads it. */
#define OVTUNE_PROGRESS_ACCEPTED 1
#define OVTUNE_PROGRESS_TOKENIZED 5
#define OVTUNE_PROGRESS_CONDITIONED 20
#define OVTUNE_PROGRESS_SAMPLED 92
#define OVTUNE_PROGRESS_DONE 100
/* ovtune_last_error() of a generation stopped by ovtune_cancel(). */
#define OVTUNE_CANCELLED_TEXT "cancelled by ovtune_cancel()"
/* ovtune_last_error() of a generation asked for while nothing is loaded. */
#define OVTUNE_NOT_LOADED_TEXT "not loaded (call ovtune_load first)"
/* ovtune_last_error() of a generation asked for while another runs. */
#define OVTUNE_BUSY_TEXT "a generation is already running"

/* The library's version, "1.0.0": the OVTUNE_VERSION_STRING of the header it
 * was built with. Static text; any thread, any time. */
const char *ovtune_version(void);

/* The text of the calling thread's most recent failed ovtune call, or "" if
 * none of its calls has failed. Never null. Each thread has its own text, at
 * the same address every time: failures on other threads never change it,
 * nor does a successful call; it stays valid and unchanged until this
 * thread's next failing call. A generation's failure on its worker thread is
 * the text of the thread that called ovtune_generate. */
const char *ovtune_last_error(void);

/* Loads the models in model_dir (three ONNX files, "ovtune_small.bin",
 * "tokenizer.json"). Returns 0, or -1 with ovtune_last_error() set; a failed
 * load leaves nothing allocated and may be retried. Call from one thread at a
 * time; refused with "already loaded" while loaded. A generation requested
 * while a load runs is refused at once with "not loaded (call ovtune_load
 * first)". */
int ovtune_load(const char *model_dir);

/* Releases everything ovtune_load made; safe in any state, any number of
 * times. If another thread is generating, waits until that generation has
 * returned. A generation requested while the release runs waits for it and
 * is then refused with "not loaded (call ovtune_load first)". */
void ovtune_unload(void);

/* Generates a clip of `seconds` (5..30) from `prompt` with the noise of
 * `seed`, writing out_<seed>.wav in the current directory. Blocks until done.
 * The clip replaces a file of that name only once it is complete: after a
 * failure, an earlier out_<seed>.wav is as it was. A link under the name is
 * replaced, never followed.
 * Returns the JSON record (library-owned, the same address every time, valid
 * until the next successful call), or null with ovtune_last_error() set.
 * One generation runs at a time per process: a concurrent call is refused
 * with "a generation is already running". */
const char *ovtune_generate(const char *prompt, int seconds, int seed);

/* Progress of the running generation in percent (1..100), or -1 when idle.
 * Any thread, any time; never blocks. */
int ovtune_progress(void);

/* Asks the running generation to stop; it returns null with
 * "cancelled by ovtune_cancel()" before its next sampling step. Has no effect
 * once decoding has begun, or when nothing runs (the next generation is not
 * affected). Any thread, any time; returns 0. */
int ovtune_cancel(void);

#ifdef __cplusplus
}
#endif

#endif
