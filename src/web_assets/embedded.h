// The bytes of the files under src/html, turned into arrays by the build
// (embed.cmake). Each array carries a zero byte after its `Size` bytes.
#pragma once

#include <cstddef>

namespace krv::embedded {

extern const unsigned char kIndexHtml[];
extern const std::size_t kIndexHtmlSize;
extern const unsigned char kStylesCss[];
extern const std::size_t kStylesCssSize;
extern const unsigned char kAppJs[];
extern const std::size_t kAppJsSize;

}  // namespace krv::embedded
