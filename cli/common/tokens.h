// The library's tokenizer, linked into the tool on its own: a prompt longer
// than the models take is refused before they load, with where it can be cut.
#pragma once

#include <memory>
#include <string>

struct ov_unigram;

namespace ovcli {

class PromptTokens {
  public:
    // Reads the vocabulary of a model directory; null with why when it cannot.
    static std::unique_ptr<PromptTokens> load(const std::string &models_dir, std::string *why);
    ~PromptTokens();
    PromptTokens(const PromptTokens &) = delete;
    PromptTokens &operator=(const PromptTokens &) = delete;

    // Tokens of text without the closing one, as the text encoder gets them;
    // -1 when the text cannot be tokenized.
    int count(const std::string &text) const;
    // Empty when prompt fits; else what is wrong and where it could be cut.
    std::string too_long(const std::string &prompt) const;

  private:
    explicit PromptTokens(ov_unigram *t) : t_(t) {}
    ov_unigram *t_;
};

// The most tokens a prompt may have, the closing one not counted.
int max_prompt_tokens();

}  // namespace ovcli
