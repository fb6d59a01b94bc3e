// The files of the repository's web/ directory, compiled in by
// cmake/embed_files.cmake so that the installed tool needs nothing beside it.
#pragma once

#include <cstddef>

namespace ovcli {

struct WebAsset {
    const char *name;  // path below web/, e.g. "index.html"
    const unsigned char *data;
    size_t size;
};

extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

}  // namespace ovcli
