// Fuzzes the tool's -f names: the input is a template, a newline and a
// prompt. Beyond the sanitizers: a template is refused only with a usage
// error, one without braces comes back unchanged, the prompt's slug is a safe
// file name, and the format taken from the name is one of the tool's.
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "output.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string in(reinterpret_cast<const char *>(data), size);
    const size_t nl = in.find('\n');
    const std::string tmpl = in.substr(0, nl);
    const std::string prompt = nl == std::string::npos ? "" : in.substr(nl + 1);

    const std::string s = ovcli::slug(prompt);
    if (s.empty() || s.size() > ovcli::kSlugBytes || s.front() == '-' || s.back() == '-' ||
        s.find("--") != std::string::npos ||
        s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
        abort();

    std::string name;
    try {
        name = ovcli::expand_name(tmpl, -7, 3, 12, prompt);
    } catch (const ovcli::UsageError &) {
        return 0;
    }
    if (tmpl.find_first_of("{}") == std::string::npos && name != tmpl) abort();
    try {
        const ovcli::Format &f = ovcli::choose_format("", name);
        if (f.unwritable || !ovcli::find_format(f.name)) abort();
    } catch (const ovcli::UsageError &) {
    }
    return 0;
}
