// The server's small cryptographic toolbox: one-shot SHA-256, random tokens
// from the kernel, lower-case hex, and an equality test whose time depends
// only on the length. Free functions without shared state; safe on any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace krv {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256Hash(std::string_view data);

// 16 random bytes as 32 lower-case hex digits. Returns false with the
// platform's message when no random source at all can be had.
bool GenerateToken(std::string& token, std::string& error);

std::string HexLower(const std::uint8_t* data, std::size_t len);
std::string HexLower(const Sha256Digest& digest);

// True when text is the lower-case hex form of exactly byte_count bytes.
bool IsLowerHex(std::string_view text, std::size_t byte_count);

bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace krv
