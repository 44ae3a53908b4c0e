#pragma once
// The one spelling of "inline this always", for GCC and clang and for MSVC. Every use names,
// in its comment, the benchmark figure it serves.
#if defined(_MSC_VER) && !defined(__clang__)
#define GRIMTALLY_ALWAYS_INLINE __forceinline
#else
#define GRIMTALLY_ALWAYS_INLINE [[gnu::always_inline]] inline
#endif
