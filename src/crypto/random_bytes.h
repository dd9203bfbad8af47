// The random source behind GenerateToken: the kernel's getrandom, with the
// standard library's random device filling whatever the kernel did not
// deliver. Internal to the crypto unit; it takes the fallback device's
// token so that tests can name one that cannot be opened and so observe
// when the fallback is (or is not) used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace krv {

inline constexpr const char* kFallbackRandomDevice = "default";

// Fills `count` bytes. Returns false with the platform's message only when
// the kernel failed and the fallback device could not be used either.
bool RandomBytes(std::uint8_t* out, std::size_t count, const std::string& fallback_device,
                 std::string& error);

}  // namespace krv
