#pragma once
// Which sanitizer this build runs under. g++ says so with __SANITIZE_ADDRESS__
// and __SANITIZE_THREAD__; clang 16 only through __has_feature.

namespace installer_commons::base {

#if defined(__has_feature)
#define INSTALLER_HAS_FEATURE(feature) __has_feature(feature)
#else
#define INSTALLER_HAS_FEATURE(feature) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || INSTALLER_HAS_FEATURE(address_sanitizer)
inline constexpr bool address_sanitized = true;
#else
inline constexpr bool address_sanitized = false;
#endif

#if defined(__SANITIZE_THREAD__) || INSTALLER_HAS_FEATURE(thread_sanitizer)
inline constexpr bool thread_sanitized = true;
#else
inline constexpr bool thread_sanitized = false;
#endif

#undef INSTALLER_HAS_FEATURE

}  // namespace installer_commons::base
