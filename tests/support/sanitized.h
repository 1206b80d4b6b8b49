#pragma once
// Whether the tests and the program they start are built with
// AddressSanitizer. Such a program reserves terabytes of address space at
// start, so no address-space limit can be set for it, and it runs several
// times slower; its memory use is the sanitizer's as much as its own.

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
#else
inline constexpr bool SANITIZED = false;
#endif
