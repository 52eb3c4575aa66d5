// The constant table's decoder: one forward pass over the block, writing the
// image in place. Every length is checked against the block and the image
// before anything is read or copied, so a damaged block is only ever reported.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compiler.h"
#include "lzss_format.h"

namespace tarninfra::lzss {

namespace detail {

// Moves n bytes from src to dst, 16 at a time, rewriting up to 15 bytes past
// dst + n. The source run ends at or before dst, so each of its bytes is read
// before anything is written over it; the bytes past n are rewritten by later
// tokens.
inline void copy_chunks(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
  std::size_t k = 0;
  do {
    std::uint8_t chunk[16];
    std::memcpy(chunk, src + k, 16);
    std::memcpy(dst + k, chunk, 16);
    k += 16;
  } while (k < n);
}

}  // namespace detail

// True when `in` (exactly in_size bytes) decodes to exactly out_size bytes.
//
// One loop serves the whole block: each token takes its fast form (an
// eight-byte move for a run of literals, sixteen-byte moves for a reference)
// while both buffers have that much room beyond it, and an exact, tested copy
// near their ends, so that even a small table decodes almost wholly on the
// fast forms.
TARNINFRA_NOINLINE inline bool decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                                      std::size_t out_size) noexcept {
  if (out_size == 0) return in_size == 0;
  std::size_t i = 0, p = 0;
  for (;;) {
    if (i >= in_size) return false;
    unsigned flags = in[i++];
    unsigned left = tokens_per_group;
    do {
      if (flags & 1u) {
        // A run of literals; those past the end of the image are ignored.
        std::size_t run = std::min(left, static_cast<unsigned>(std::countr_one(flags)));
        if (in_size - i >= 8 && out_size - p >= 8) {
          std::memcpy(out + p, in + i, 8);
        } else {
          run = std::min(run, out_size - p);
          if (run > in_size - i) return false;
          std::memcpy(out + p, in + i, run);
        }
        i += run;
        p += run;
        if (p == out_size) return i == in_size;
        left -= static_cast<unsigned>(run);
        if (left == 0) break;
        flags >>= run;
      }
      flags >>= 1;
      --left;
      Backref ref;
      if (in_size - i >= 3) {
        ref = read_backref(in[i], in[i + 1], in[i + 2]);
      } else {
        if (in_size - i < 2) return false;
        ref = read_backref(in[i], in[i + 1], 0);
        if (ref.size > in_size - i) return false;
      }
      i += ref.size;
      if (ref.gap + ref.length > p) return false;
      const std::uint8_t* src = out + (p - ref.gap - ref.length);
      if (out_size - p >= ref.length + 15) {
        detail::copy_chunks(out + p, src, ref.length);
      } else {
        if (ref.length > out_size - p) return false;
        std::memcpy(out + p, src, ref.length);
      }
      p += ref.length;
      if (p == out_size) return i == in_size;
    } while (left);
  }
}

}  // namespace tarninfra::lzss
