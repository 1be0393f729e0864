#pragma once

namespace installer_tests {

// Whether this program runs under AddressSanitizer, whose stack frames are
// several times a plain build's. g++ says so with __SANITIZE_ADDRESS__;
// clang 16 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitized = true;
#else
inline constexpr bool address_sanitized = false;
#endif
#else
inline constexpr bool address_sanitized = false;
#endif

}  // namespace installer_tests
