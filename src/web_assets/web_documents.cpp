// The built-in documents: the bytes of src/html, embedded by the build.
#include "web_assets/embedded.h"
#include "web_assets/web_assets.h"

namespace krv {

namespace {

std::string Text(const unsigned char* bytes, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

}  // namespace

std::string WebIndexHtml() { return Text(embedded::kIndexHtml, embedded::kIndexHtmlSize); }
std::string WebStylesCss() { return Text(embedded::kStylesCss, embedded::kStylesCssSize); }
std::string WebAppJs() { return Text(embedded::kAppJs, embedded::kAppJsSize); }

}  // namespace krv
