// The token format read the slow way, one token at a time, every length tested
// before it is used: what the harnesses hold the decoder and the emitter to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lzss_format.h"

namespace tarninfra::fuzz {

struct PlainResult {
  bool decoded;    // the block decodes to exactly out_size bytes, consuming all of it
  bool canonical;  // every reference in its shortest form, the last flag byte's unused bits 0
};

inline PlainResult plain_decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size) {
  using namespace lzss;
  // An empty image is an empty block: the decoder's choice, which the format leaves open.
  if (out_size == 0) return {in_size == 0, true};
  bool canonical = true;
  std::size_t i = 0, p = 0;
  for (;;) {
    if (i >= in_size) return {false, canonical};
    const unsigned flags = in[i++];
    for (unsigned k = 0; k < tokens_per_group; ++k) {
      if (flags >> k & 1) {
        if (i >= in_size) return {false, canonical};
        out[p++] = in[i++];
      } else {
        if (in_size - i < 2) return {false, canonical};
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
          if (in_size - i < 3) return {false, canonical};
          gap = (((b1 & 0x7Fu) << 7) | (b0 & 0x7Fu)) + wide_gap_base;
          n = in[i + 2] + min_length;
          i += 3;
          if (gap <= middle_max_gap && n <= middle_max_length) canonical = false;
        }
        if (gap + n > p || n > out_size - p) return {false, canonical};
        for (std::size_t j = 0; j < n; ++j) out[p + j] = out[p - gap - n + j];
        p += n;
      }
      if (p >= out_size) {
        if (k + 1 < tokens_per_group && flags >> (k + 1)) canonical = false;
        return {i == in_size, canonical};
      }
    }
  }
}

}  // namespace tarninfra::fuzz
