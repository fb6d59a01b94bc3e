// Owning wrappers around yyjson documents.
#pragma once

#include <yyjson.h>

#include <string>

namespace ovcli {

class JsonDoc {
  public:
    JsonDoc() = default;
    explicit JsonDoc(const std::string &text)
        : doc_(yyjson_read(text.data(), text.size(), 0)) {}
    ~JsonDoc() { yyjson_doc_free(doc_); }
    JsonDoc(const JsonDoc &) = delete;
    JsonDoc &operator=(const JsonDoc &) = delete;
    yyjson_val *root() const { return doc_ ? yyjson_doc_get_root(doc_) : nullptr; }

  private:
    yyjson_doc *doc_ = nullptr;
};

class MutDoc {
  public:
    MutDoc() : doc_(yyjson_mut_doc_new(nullptr)) {}
    ~MutDoc() { yyjson_mut_doc_free(doc_); }
    MutDoc(const MutDoc &) = delete;
    MutDoc &operator=(const MutDoc &) = delete;
    yyjson_mut_doc *get() const { return doc_; }

    std::string write(yyjson_mut_val *root, bool pretty) const {
        yyjson_write_flag flags = pretty ? YYJSON_WRITE_PRETTY_TWO_SPACES : 0;
        size_t len = 0;
        char *text = yyjson_mut_val_write(root, flags, &len);
        std::string out = text ? std::string(text, len) : std::string();
        free(text);
        return out;
    }

  private:
    yyjson_mut_doc *doc_;
};

inline const char *json_str(yyjson_val *obj, const char *key) {
    return yyjson_get_str(yyjson_obj_get(obj, key));
}

}  // namespace ovcli
