// The constant table's decoder: one forward pass over the block, writing the
// image in place. Every length is checked against the block and the image
// before anything is read or copied, so a damaged block is only ever reported.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lzss_format.h"

namespace tarninfra::lzss {

namespace detail {

// Bytes a group may read and write at most, counting the over-copies of the
// fast path: a flag byte, eight three-byte references and an eight-byte
// literal read; eight longest references and a sixteen-byte store.
inline constexpr std::size_t group_input_reach = 1 + tokens_per_group * 3 + 8;
inline constexpr std::size_t group_output_reach = tokens_per_group * max_length + 16;

// Moves n bytes from src to dst, 16 at a time, rewriting up to 15 bytes past
// dst + n. The source ends before dst, so every byte of the copy is read
// before it can be overwritten; the bytes past n are rewritten by later tokens.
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
inline bool decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size) noexcept {
  if (out_size == 0) return in_size == 0;
  std::size_t i = 0, p = 0;
  // Whole groups while a group's reach fits in both buffers: no length test
  // but the source of each reference, literal runs as one eight-byte move, and
  // the form of a reference picked without branches.
  while (in_size - i >= detail::group_input_reach && out_size - p >= detail::group_output_reach) {
    unsigned flags = in[i++];
    unsigned left = tokens_per_group;
    for (;;) {
      const unsigned literals = std::min<unsigned>(left, static_cast<unsigned>(std::countr_one(flags)));
      std::memcpy(out + p, in + i, 8);
      p += literals;
      i += literals;
      left -= literals;
      if (left == 0) break;
      flags >>= literals + 1;
      --left;
      const unsigned b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
      const bool wide = b0 & 0x80u, far = wide && (b1 & 0x80u);
      const unsigned low = b0 & 0x7Fu;
      const std::size_t gap = !wide ? b0
                              : far ? (((b1 & 0x7Fu) << 7) | low) + wide_gap_base
                                    : (((b1 & 0x60u) << 2) | low) + wide_gap_base;
      const std::size_t n = (!wide ? b1 : far ? b2 : (b1 & 0x1Fu)) + min_length;
      i += 2 + far;
      if (gap + n > p) return false;
      detail::copy_chunks(out + p, out + (p - gap - n), n);
      p += n;
      if (left == 0) break;
    }
  }
  // The last groups, every length tested.
  for (;;) {
    if (i >= in_size) return false;
    unsigned flags = 0xFF00u | in[i++];
    // Eight literals in a row: one 8-byte copy when both sides have room.
    if ((flags & 0xFF) == 0xFF && in_size - i >= 8 && out_size - p >= 8) {
      std::memcpy(out + p, in + i, 8);
      i += 8;
      p += 8;
      if (p == out_size) break;
      continue;
    }
    do {
      if (flags & 1) {
        if (i >= in_size) return false;
        out[p++] = in[i++];
      } else {
        if (in_size - i < 2) return false;
        const unsigned b0 = in[i], b1 = in[i + 1];
        std::size_t gap, n;
        if (b0 < 0x80) {
          gap = b0;
          n = b1 + min_length;
          i += 2;
        } else if (b1 < 0x80) {
          gap = (((b1 & 0x60u) << 2) | (b0 & 0x7Fu)) + wide_gap_base;
          n = (b1 & 0x1Fu) + min_length;
          i += 2;
        } else {
          if (in_size - i < 3) return false;
          gap = (((b1 & 0x7Fu) << 7) | (b0 & 0x7Fu)) + wide_gap_base;
          n = in[i + 2] + min_length;
          i += 3;
        }
        if (gap + n > p || n > out_size - p) return false;
        const std::uint8_t* src = out + (p - gap - n);
        if (n <= 16 && out_size - p >= 16) {
          // Short match: one fixed 16-byte move. The source ends at or before
          // p; bytes past n are rewritten by later tokens.
          std::uint8_t chunk[16];
          std::memcpy(chunk, src, 16);
          std::memcpy(out + p, chunk, 16);
        } else {
          std::memcpy(out + p, src, n);
        }
        p += n;
      }
      if (p >= out_size) return i == in_size;
      flags >>= 1;
    } while (flags & 0x100);
  }
  return i == in_size;
}

}  // namespace tarninfra::lzss
