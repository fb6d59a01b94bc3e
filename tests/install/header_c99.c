/* The public header as strict C99: every declaration must have the exact
 * prototype, and including it twice must be harmless. */
#include <ovtune.h>
#include <ovtune.h>

const char *(*const want_version)(void) = ovtune_version;
const char *(*const want_last_error)(void) = ovtune_last_error;
int (*const want_load)(const char *) = ovtune_load;
void (*const want_unload)(void) = ovtune_unload;
const char *(*const want_generate)(const char *, int, int) = ovtune_generate;
int (*const want_progress)(void) = ovtune_progress;
int (*const want_cancel)(void) = ovtune_cancel;

#if OVTUNE_VERSION_MAJOR != 1 || OVTUNE_VERSION_MINOR < 0 || OVTUNE_VERSION_PATCH < 0
#error "version macros missing or wrong"
#endif

/* The fixed values are C constants: numbers for #if and arrays, texts and
 * the files as initializers. */
#if OVTUNE_MIN_SECONDS < 1 || OVTUNE_MAX_SECONDS <= OVTUNE_MIN_SECONDS || OVTUNE_MAX_PROMPT_BYTES < 1
#error "limit macros missing or wrong"
#endif
#if OVTUNE_PROGRESS_ACCEPTED >= OVTUNE_PROGRESS_TOKENIZED || \
    OVTUNE_PROGRESS_TOKENIZED >= OVTUNE_PROGRESS_CONDITIONED || \
    OVTUNE_PROGRESS_CONDITIONED >= OVTUNE_PROGRESS_SAMPLED || OVTUNE_PROGRESS_SAMPLED >= OVTUNE_PROGRESS_DONE
#error "progress marks missing or out of order"
#endif
static const char *const model_files[] = {OVTUNE_MODEL_FILES};
typedef char five_model_files[sizeof model_files / sizeof model_files[0] == 5 ? 1 : -1];
static const char cancelled[] = OVTUNE_CANCELLED_TEXT;
static const char not_loaded[] = OVTUNE_NOT_LOADED_TEXT;
static const char busy[] = OVTUNE_BUSY_TEXT;
const char *const *want_files = model_files;
const char *const want_texts[] = {cancelled, not_loaded, busy};
char prompt_buffer[OVTUNE_MAX_PROMPT_BYTES + 1];
