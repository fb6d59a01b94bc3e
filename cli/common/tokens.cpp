// A prompt's tokens as the library counts them (tokens.h), through the
// tokenizer linked into the tool on its own.
//
//   PromptTokens::load, count, too_long; max_prompt_tokens
#include "tokens.h"

#include "ovtune_contract.h"
#include "ovtune_unigram.h"
#include "ovtune_util.h"
#include "util.h"

#include <vector>

#include <sys/stat.h>

namespace ovcli {

int max_prompt_tokens() { return ov_contract::kMaxTokens - 1; }

std::unique_ptr<PromptTokens> PromptTokens::load(const std::string &models_dir, std::string *why) {
    // Read whole, so not past the bound: the load will say what it makes of it.
    struct stat st;
    const std::string file = path_join(models_dir, ov_contract::kTokenizerFile);
    if (stat(file.c_str(), &st) == 0 && st.st_size > kMaxDataFileBytes) {
        *why = file + " " + too_large_text(st.st_size);
        return nullptr;
    }
    char path[kPathCap];
    ov_unigram *t = ov_unigram_load_vocab(models_dir.c_str(), path, sizeof path);
    if (!t) {
        // The tool's own copy of the library's error text, not ovtune_last_error().
        *why = err_text();
        return nullptr;
    }
    return std::unique_ptr<PromptTokens>(new PromptTokens(t));
}

PromptTokens::~PromptTokens() { ov_unigram_free(t_); }

int PromptTokens::count(const std::string &text) const {
    // Each byte is at most one piece and a space three bytes of the word
    // mark, so this never cuts the count short.
    std::vector<int32_t> ids(3 * text.size() + 8);
    const int32_t n = ov_unigram_encode(t_, text.data(), static_cast<int32_t>(text.size()),
                                        ids.data(), static_cast<int32_t>(ids.size()));
    return n < 0 ? -1 : n - 1;
}

std::string PromptTokens::too_long(const std::string &prompt) const {
    const int limit = max_prompt_tokens();
    const int n = count(prompt);
    if (n <= limit) return "";

    // Word starts, for the longest run of whole words that fits. A prefix's
    // count grows with its length, so a binary search finds the run; every
    // run it reports has been counted.
    std::vector<size_t> starts;
    for (size_t i = 0; i < prompt.size(); i++)
        if (prompt[i] != ' ' && (i == 0 || prompt[i - 1] == ' ')) starts.push_back(i);
    auto prefix_end = [&](size_t words) {
        size_t end = words < starts.size() ? starts[words] : prompt.size();
        while (end > 0 && prompt[end - 1] == ' ') end--;
        return end;
    };
    size_t lo = 0, hi = starts.size();  // lo words fit, hi do not
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        const int c = count(prompt.substr(0, prefix_end(mid)));
        (c >= 0 && c <= limit ? lo : hi) = mid;
    }
    std::string msg = "the prompt has " + std::to_string(n) + " tokens; the models take at most " +
                      std::to_string(limit);
    if (lo == 0) return msg + ", and its first word alone is too long";
    const size_t cut = starts[lo];
    size_t word_end = prompt.find(' ', cut);
    if (word_end == std::string::npos) word_end = prompt.size();
    return msg + ": its first " + std::to_string(lo) + " of " + std::to_string(starts.size()) +
           " words fit, and the cut falls before word " + std::to_string(lo + 1) + ", '" +
           prompt.substr(cut, word_end - cut) + "'";
}

}  // namespace ovcli
