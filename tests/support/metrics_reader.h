// The real server's /metrics, read over a plain HTTP/1.1 request on
// 127.0.0.1, for tests that wait for what the server holds (its peer
// table, what it displaced) instead of for a time.
//
//   auto peers = ReadMetric(http_port, "krvserv_peers");
//   ASSERT_TRUE(WaitForMetric(http_port, "krvserv_peers",
//                             [](std::uint64_t n) { return n <= 1; }));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace krv::test {

// The value of the sample whose line begins with `sample` and a space (a
// name, with its labels if it has any), or none when the server did not
// answer or has no such sample.
std::optional<std::uint64_t> ReadMetric(std::uint16_t http_port, const std::string& sample);

// Reads the sample every 50 ms until `holds` is true of it or `limit`
// passes; true when it held.
bool WaitForMetric(std::uint16_t http_port, const std::string& sample,
                   const std::function<bool(std::uint64_t)>& holds,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace krv::test
