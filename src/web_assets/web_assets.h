// The web page with its style sheet and script, compiled into the program
// from the files under src/html, and page files on disk: loading one and
// computing the Content-Security-Policy that admits exactly its inline
// script and style blocks by their SHA-256 hashes, never 'unsafe-inline'.
// Pure functions without shared state; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace krv {

struct WebDocument {
  std::string html;                     // the page, bytes as read
  std::string content_security_policy;  // computed for `html`
};

// The built-in documents; the page has no inline blocks, so its policy is
// the fixed default policy of the HTTP service.
std::string WebIndexHtml();
std::string WebStylesCss();
std::string WebAppJs();

std::string WebContentSecurityPolicy(std::string_view page);

// Reads a page file of at most 1 MiB. On failure returns false with a
// message in `error` and leaves `document` unchanged.
bool LoadWebDocument(const std::string& path, WebDocument& document, std::string& error);

// The page file an install puts beside the program: <prefix>/share/krvserv/
// index.html for a program running from <prefix>/bin. Empty when the
// program's own path cannot be read. The file need not exist.
std::string InstalledWebFilePath();

}  // namespace krv
