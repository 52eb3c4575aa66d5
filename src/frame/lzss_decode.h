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

// Bytes a group may read and write at most, counting the over-copies of the
// fast loop: a flag byte, eight three-byte references and an eight-byte
// literal read; eight longest references and a sixteen-byte store.
inline constexpr std::size_t group_input_reach = 1 + tokens_per_group * 3 + 8;
inline constexpr std::size_t group_output_reach = tokens_per_group * max_length + 16;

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
// Whole groups while a group's reach fits in both buffers: no length test but
// the source of each reference, a run of literals as one eight-byte move, a
// reference as sixteen-byte moves. Then the last groups token by token, every
// length tested, with exact copies.
TARNINFRA_NOINLINE inline bool decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                                      std::size_t out_size) noexcept {
  if (out_size == 0) return in_size == 0;
  std::size_t i = 0, p = 0;
  while (in_size - i >= detail::group_input_reach && out_size - p >= detail::group_output_reach) {
    unsigned flags = in[i++];
    unsigned left = tokens_per_group;
    for (;;) {
      const unsigned literals = std::min(left, static_cast<unsigned>(std::countr_one(flags)));
      std::memcpy(out + p, in + i, 8);
      p += literals;
      i += literals;
      left -= literals;
      if (left == 0) break;
      flags >>= literals + 1;
      --left;
      const Backref ref = read_backref(in[i], in[i + 1], in[i + 2]);
      i += ref.size;
      if (ref.gap + ref.length > p) return false;
      detail::copy_chunks(out + p, out + (p - ref.gap - ref.length), ref.length);
      p += ref.length;
      if (left == 0) break;
    }
  }
  for (;;) {
    if (i >= in_size) return false;
    // The flag byte under a byte of ones: bit 8 stays set while the group has
    // tokens left.
    unsigned flags = 0xFF00u | in[i++];
    // Eight literals in a row: one eight-byte move where both sides have room.
    if (flags == 0xFFFFu && in_size - i >= 8 && out_size - p >= 8) {
      std::memcpy(out + p, in + i, 8);
      i += 8;
      p += 8;
      if (p == out_size) return i == in_size;
      continue;
    }
    do {
      if (flags & 1u) {
        if (i >= in_size) return false;
        out[p++] = in[i++];
      } else {
        if (in_size - i < 2) return false;
        const Backref ref = read_backref(in[i], in[i + 1], in_size - i > 2 ? in[i + 2] : 0);
        if (ref.size > in_size - i || ref.gap + ref.length > p || ref.length > out_size - p) return false;
        const std::uint8_t* src = out + (p - ref.gap - ref.length);
        if (ref.length <= 16 && out_size - p >= 16)
          detail::copy_chunks(out + p, src, ref.length);  // one sixteen-byte move
        else
          std::memcpy(out + p, src, ref.length);
        i += ref.size;
        p += ref.length;
      }
      if (p == out_size) return i == in_size;
      flags >>= 1;
    } while (flags & 0x100u);
  }
}

}  // namespace tarninfra::lzss
