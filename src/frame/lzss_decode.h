// The constant table's decoder: one forward pass over the block, writing the
// image in place. Every length is checked against the block and the image
// before anything is read or copied, so a damaged block is only ever reported.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compiler.h"
#include "lzss_format.h"

namespace tarninfra::lzss {

namespace detail {

// Bytes a group may read at most, counting the over-reads of the fast loop: a
// flag byte, eight three-byte references and an eight-byte literal read. Its
// writes are tested per reference: a literal run is one eight-byte move, and
// a reference's copy may write up to copy_slack bytes past its end, where the
// next run's move also stays.
inline constexpr std::size_t group_input_reach = 1 + tokens_per_group * 3 + 8;
inline constexpr std::size_t group_output_reach = 8;
inline constexpr std::size_t copy_slack = 16;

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

// copy_chunks with the first move inline and the rest, for the few references
// longer than one move, out of the way.
inline void copy_first_chunk(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
  std::uint8_t chunk[16];
  std::memcpy(chunk, src, 16);
  std::memcpy(dst, chunk, 16);
  if (n > 16) [[unlikely]]
    copy_chunks(dst + 16, src + 16, n - 16);
}

// The back-references among a flag byte's eight tokens (its zero bits),
// counted in plain arithmetic: std::popcount is a library call on processors
// without an instruction for it.
constexpr unsigned references_in(unsigned flags) {
  unsigned ones = flags - ((flags >> 1) & 0x55u);
  ones = (ones & 0x33u) + ((ones >> 2) & 0x33u);
  return tokens_per_group - ((ones + (ones >> 4)) & 0x0Fu);
}

}  // namespace detail

// True when `in` (exactly in_size bytes) decodes to exactly out_size bytes.
//
// Whole groups while a group's reach fits in the block: per reference, the
// literals before it as one eight-byte move, its form read without branches,
// one test that its source lies in the output and its copy in the image, and
// sixteen-byte moves; then the group's last literals. The loop runs once per
// reference, so that the group's layout costs one exit, not a test per token.
// The rest, from the first reference whose test fails on, token by token
// with every length tested and exact copies.
TARNINFRA_NOINLINE inline bool decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                                      std::size_t out_size) noexcept {
  if (out_size == 0) return in_size == 0;
  std::size_t i = 0, p = 0;
  // The careful path's flags: the group's remaining flag bits under a run of
  // eight ones, so that bit 8 stays set while the group has tokens left. No
  // group is open at first.
  unsigned flags = 0;
  while (in_size - i >= detail::group_input_reach && out_size - p >= detail::group_output_reach) {
    unsigned rest = in[i++];
    for (unsigned references = detail::references_in(rest); references; --references) {
      const unsigned literals = std::countr_one(rest);
      std::memcpy(out + p, in + i, 8);
      p += literals;
      i += literals;
      rest >>= literals;
      const Backref ref = read_backref(in[i], in[i + 1], in[i + 2]);
      // Where the source starts, and the room after the copy: either is
      // below zero, and so wraps past the top bit, exactly when the block is
      // damaged or the image nearly done. One branch for both (buffers are
      // smaller than half the address space).
      const std::size_t source = p - ref.gap - ref.length;
      const std::size_t room = out_size - p - ref.length - detail::copy_slack;
      if (static_cast<std::ptrdiff_t>(source | room) < 0) {
        // The group's tokens left: its references left and the literals among them.
        const unsigned left = references + tokens_per_group - detail::references_in(rest);
        flags = rest | 0xFFu << left;
        goto careful;
      }
      detail::copy_first_chunk(out + p, out + source, ref.length);
      i += ref.size;
      p += ref.length;
      rest >>= 1;
    }
    const unsigned literals = std::countr_one(rest);
    std::memcpy(out + p, in + i, 8);
    p += literals;
    i += literals;
  }
careful:
  // The output may be complete already: the rest of a group's flag bits is
  // ignored.
  if (p == out_size) return i == in_size;
  for (;;) {
    if (!(flags & 0x100u)) {
      if (i >= in_size) return false;
      flags = 0xFF00u | in[i++];
      // Eight literals in a row: one eight-byte move where both sides have room.
      if (flags == 0xFFFFu && in_size - i >= 8 && out_size - p >= 8) {
        std::memcpy(out + p, in + i, 8);
        i += 8;
        p += 8;
        if (p == out_size) return i == in_size;
        flags = 0;
        continue;
      }
    }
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
  }
}

}  // namespace tarninfra::lzss
