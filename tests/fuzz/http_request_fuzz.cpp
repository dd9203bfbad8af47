// Fuzzes the request reader and everything behind it (routing, the account
// API with its rate limit, JSON body and file writes, response bytes): the
// input is what a client sends on one connection, fed to the reader in
// receive-sized chunks as a connection would, then ended as a peer that
// closes its side. A fresh HttpServer (never started: no listening socket,
// no thread) answers each complete request, with its accounts file in a
// scratch directory that is emptied afterwards.
//
// The answer, when there is one, must be a whole HTTP/1.1 response whose
// Content-Length matches the body that follows (or no body, for HEAD).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http_server/http_server.h"
#include "http_server/request_reader.h"

namespace krv {
namespace {

void CheckResponse(const std::string& response) {
  if (response.empty()) return;  // input that begins with a blank line
  fuzz::Check(response.rfind("HTTP/1.1 ", 0) == 0, "response without a status line");
  const std::size_t head_end = response.find("\r\n\r\n");
  fuzz::Check(head_end != std::string::npos, "response head not terminated");
  const std::string length_field = "\r\nContent-Length: ";
  const std::size_t at = response.find(length_field);
  fuzz::Check(at != std::string::npos && at < head_end, "response without Content-Length");
  const unsigned long declared =
      std::strtoul(response.c_str() + at + length_field.size(), nullptr, 10);
  const std::size_t body = response.size() - head_end - 4;
  fuzz::Check(body == declared || body == 0, "body does not match Content-Length");
}

void RemoveScratchFiles(const std::string& accounts) {
  ::unlink(accounts.c_str());
  ::unlink((accounts + ".lock").c_str());
  ::unlink((accounts + ".tmp." + std::to_string(::getpid())).c_str());
}

// What the server writes back for the input, or nothing.
std::string Answer(std::string_view input, const std::string& accounts) {
  RequestReader reader;
  HttpResponse answer;
  ReadStatus status = ReadStatus::NeedMore;
  std::size_t at = 0;
  do {
    const std::size_t take = std::min(kReceiveChunkBytes, input.size() - at);
    if (take == 0) break;
    status = FeedRequestBytes(reader, input.substr(at, take), answer);
    at += take;
  } while (status == ReadStatus::NeedMore);
  switch (status) {
    case ReadStatus::NeedMore:
      return SerializeResponse(reader.request, AnswerUnfinished(reader, true));
    case ReadStatus::Answer: return SerializeResponse(reader.request, answer);
    case ReadStatus::NoAnswer: return "";
    case ReadStatus::Complete: break;
  }
  HttpServer server("127.0.0.1", 1, accounts, KRV_FUZZ_WEB_FILE, {"127.0.0.2"});
  // The trusted proxy's address as often as a direct client's.
  const std::string peer = input.size() % 2 == 0 ? "127.0.0.1" : "127.0.0.2";
  return SerializeResponse(reader.request, server.Respond(reader.request, peer));
}

}  // namespace
}  // namespace krv

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace krv;
  const std::string accounts = fuzz::ScratchDir() + "/accounts.json";
  CheckResponse(Answer(std::string_view(reinterpret_cast<const char*>(data), size), accounts));
  RemoveScratchFiles(accounts);
  return 0;
}
