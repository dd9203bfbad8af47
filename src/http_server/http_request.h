// One parsed HTTP request as the request reader hands it to the router.
#pragma once

#include <map>
#include <string>

namespace krv {

struct HttpRequest {
  std::string method;                          // exactly as sent, case kept
  std::string path;                            // the raw request target, query included
  std::map<std::string, std::string> headers;  // lower-case name -> trimmed value
  std::string body;                            // exactly Content-Length bytes
};

}  // namespace krv
