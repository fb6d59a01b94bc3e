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
