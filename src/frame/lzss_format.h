// The constant table's token format, shared by the decoder and the build step.
//
// A block is a sequence of groups: one flag byte, then up to eight tokens.
// Flag bit k (LSB first) is 1 for a literal byte, 0 for a back-reference.
// A back-reference copies n bytes (3..258) that end g bytes before the
// current output position; it never overlaps its destination.
//
//   near    2 bytes  0ggggggg nnnnnnnn              g 0..127,      n 3..258
//   middle  2 bytes  1eeeeeee 0eennnnn              g 128..639,    n 3..34
//   far     3 bytes  1eeeeeee 1eeeeeee nnnnnnnn     g 128..16511,  n 3..258
//
// with e = g - 128 and every length field holding n - 3.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarninfra::lzss {

inline constexpr unsigned tokens_per_group = 8;
inline constexpr unsigned min_length = 3;
inline constexpr unsigned max_length = 258;
inline constexpr unsigned near_max_gap = 127;
inline constexpr unsigned middle_max_gap = 639;
inline constexpr unsigned middle_max_length = 34;
inline constexpr unsigned far_max_gap = 16511;
inline constexpr unsigned wide_gap_base = near_max_gap + 1;

// Bytes taken by the shortest form that holds (gap, length); 0 if none does.
constexpr unsigned backref_size(unsigned gap, unsigned length) {
  if (length < min_length || length > max_length || gap > far_max_gap) return 0;
  if (gap <= near_max_gap) return 2;
  if (gap <= middle_max_gap && length <= middle_max_length) return 2;
  return 3;
}

// A back-reference as read from the stream: its gap, its length and the bytes
// its form takes.
struct Backref {
  std::size_t gap;
  std::size_t length;
  std::size_t size;
};

// Where each form keeps its fields, in the order near, middle, far: the bits
// of b1 that are high bits of e and what each of them is worth (their place
// above b0's seven), and the bits of b1 and of b2 that hold n - 3.
struct FormFields {
  std::uint8_t high_mask;
  std::uint8_t high_scale;
  std::uint8_t b1_length;
  std::uint8_t b2_length;
};
inline constexpr FormFields form_fields[] = {
    {.high_mask = 0x00, .high_scale = 0, .b1_length = 0xFF, .b2_length = 0x00},
    {.high_mask = 0x60, .high_scale = 1 << 2, .b1_length = 0x1F, .b2_length = 0x00},
    {.high_mask = 0x7F, .high_scale = 1 << 7, .b1_length = 0x00, .b2_length = 0xFF},
};
// Bit 7 of a wide form's b0 is worth its gap base: b0 itself is e's low
// seven bits plus that base, as a near form's b0 is its gap.
static_assert(wide_gap_base == 0x80);

// Reads the back-reference whose first bytes are b0, b1, b2 (b2 only counts
// for the far form; pass any value where the block has no third byte and
// check `size` against what is left). The form is picked without branches:
// bit 7 of b0, and of b1 under it, make an index into form_fields, and every
// field is masked and scaled by that entry, so that the decoder's position
// in the block waits on arithmetic, not on a guess of the form.
constexpr Backref read_backref(unsigned b0, unsigned b1, unsigned b2) {
  const unsigned wide = b0 >> 7, far = wide & (b1 >> 7);
  const FormFields& form = form_fields[wide + far];
  const unsigned length_field = (b1 & form.b1_length) | (b2 & form.b2_length);
  const unsigned gap = b0 + (b1 & form.high_mask) * form.high_scale;
  return {gap, length_field + min_length, std::size_t{2} + far};
}

// Writes the shortest form of (gap, length) at out; returns the bytes written.
// read_backref is its inverse.
inline unsigned write_backref(std::uint8_t* out, unsigned gap, unsigned length) {
  const unsigned n = length - min_length;
  if (gap <= near_max_gap) {
    out[0] = static_cast<std::uint8_t>(gap);
    out[1] = static_cast<std::uint8_t>(n);
    return 2;
  }
  const unsigned e = gap - wide_gap_base;
  out[0] = static_cast<std::uint8_t>(0x80 | (e & 0x7F));
  if (gap <= middle_max_gap && length <= middle_max_length) {
    out[1] = static_cast<std::uint8_t>(((e >> 7) << 5) | n);
    return 2;
  }
  out[1] = static_cast<std::uint8_t>(0x80 | (e >> 7));
  out[2] = static_cast<std::uint8_t>(n);
  return 3;
}

}  // namespace tarninfra::lzss
