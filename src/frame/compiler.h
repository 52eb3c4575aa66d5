// Attributes beyond standard C++, spelled once for every compiler: where a
// compiler lacks one, it is left out, which changes no behaviour.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
// Rarely taken: laid out away from the hot path, optimised for size.
#define TARNINFRA_COLD [[gnu::cold]]
#else
#define TARNINFRA_COLD
#endif

#if defined(__GNUC__) || defined(__clang__)
// Kept out of line. Where a caller passes constant buffer sizes, GCC's bounds
// warnings would otherwise judge the inlined copy on paths that its length
// tests rule out.
#define TARNINFRA_NOINLINE [[gnu::noinline]]
#else
#define TARNINFRA_NOINLINE
#endif
