// What the test programs, and the servers built beside them, were compiled
// with. Resident memory means little under ThreadSanitizer, whose shadow
// pages grow with every page the program touches, so memory bounds are left
// to the other builds.
#pragma once

namespace krv::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// AddressSanitizer keeps freed memory in quarantine, so a table whose
// entries are replaced grows under it with every replacement.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace krv::test
