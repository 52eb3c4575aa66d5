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

#include <array>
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

// The three forms of a back-reference, in the order of their gaps.
enum class Form : std::uint8_t { near, middle, far };

// One value for each form, indexed by the form itself.
template <class T>
struct PerForm {
  T near, middle, far;
  constexpr const T& operator[](Form form) const {
    return form == Form::near ? near : form == Form::middle ? middle : far;
  }
};

// Bytes each form takes.
inline constexpr PerForm<unsigned> form_size = {.near = 2, .middle = 2, .far = 3};

// Whether some form holds (gap, length).
constexpr bool holds(unsigned gap, unsigned length) {
  return length >= min_length && length <= max_length && gap <= far_max_gap;
}

// The shortest form that holds (gap, length), which holds() must say exists.
constexpr Form form_of(unsigned gap, unsigned length) {
  if (gap <= near_max_gap) return Form::near;
  if (gap <= middle_max_gap && length <= middle_max_length) return Form::middle;
  return Form::far;
}

// Bytes taken by the shortest form that holds (gap, length); 0 if none does.
constexpr unsigned backref_size(unsigned gap, unsigned length) {
  return holds(gap, length) ? form_size[form_of(gap, length)] : 0;
}

// A back-reference as read from the stream: its gap, its length and the bytes
// its form takes.
struct Backref {
  std::size_t gap;
  std::size_t length;
  std::size_t size;
};

// What a reference's first two bytes say, looked up by bit 7 of b0 and all of
// b1 (b1 * 2 + b0's bit 7): the gap's part above b0, the length (or its base,
// where b2 adds to it) and the mask that b2's length passes; each of 16 bits
// in an entry of eight bytes, so that an entry is one scaled index away and
// no field needs widening.
struct alignas(8) FormEntry {
  std::uint16_t gap_high;
  std::uint16_t length;
  std::uint16_t b2_length;
};
static_assert(sizeof(FormEntry) == 8);
inline constexpr auto form_entries = [] {
  std::array<FormEntry, 512> entries{};
  for (unsigned b1 = 0; b1 < 256; ++b1)
    for (unsigned wide = 0; wide < 2; ++wide) {
      FormEntry& entry = entries[b1 * 2 + wide];
      const Form form = !wide ? Form::near : b1 < 0x80 ? Form::middle : Form::far;
      if (form == Form::near) {
        entry.length = static_cast<std::uint16_t>(b1 + min_length);
      } else if (form == Form::middle) {
        entry.gap_high = static_cast<std::uint16_t>((b1 & 0x60) << 2);
        entry.length = static_cast<std::uint16_t>((b1 & 0x1F) + min_length);
      } else {
        entry.gap_high = static_cast<std::uint16_t>((b1 & 0x7F) << 7);
        entry.length = min_length;
        entry.b2_length = 0xFF;
      }
    }
  return entries;
}();
// Bit 7 of a wide form's b0 is worth its gap base: b0 itself is e's low
// seven bits plus that base, as a near form's b0 is its gap.
static_assert(wide_gap_base == 0x80);

// Whether the reference whose first bytes are b0 and b1 takes the far form,
// both top bits set: told by the sign of their conjunction, a single test on
// the chain from a reference's place in the block to the next.
constexpr bool far_form(unsigned b0, unsigned b1) { return static_cast<std::int8_t>(b0 & b1) < 0; }

// Reads the back-reference whose first bytes are b0, b1, b2 (b2 only counts
// for the far form; pass any value where the block has no third byte and
// check `size` against what is left). One lookup on b0's bit 7 and b1 gives
// the gap and the length; the size is plain arithmetic on the two bytes,
// kept off the lookup, as a decoder's next position waits on it.
constexpr Backref read_backref(unsigned b0, unsigned b1, unsigned b2) {
  const FormEntry& entry = form_entries[b1 * 2 + (b0 >> 7)];
  const std::size_t far = far_form(b0, b1);
  static_assert(form_size.near == 2 && form_size.middle == 2 && form_size.far == 3);
  return {std::size_t{b0} + entry.gap_high, std::size_t{entry.length} + (b2 & entry.b2_length), 2 + far};
}

// Writes the shortest form of (gap, length) at out; returns the bytes written.
// read_backref is its inverse.
inline unsigned write_backref(std::uint8_t* out, unsigned gap, unsigned length) {
  const unsigned n = length - min_length;
  const Form form = form_of(gap, length);
  if (form == Form::near) {
    out[0] = static_cast<std::uint8_t>(gap);
    out[1] = static_cast<std::uint8_t>(n);
    return form_size[form];
  }
  const unsigned e = gap - wide_gap_base;
  out[0] = static_cast<std::uint8_t>(0x80 | (e & 0x7F));
  if (form == Form::middle) {
    out[1] = static_cast<std::uint8_t>(((e >> 7) << 5) | n);
  } else {
    out[1] = static_cast<std::uint8_t>(0x80 | (e >> 7));
    out[2] = static_cast<std::uint8_t>(n);
  }
  return form_size[form];
}

}  // namespace tarninfra::lzss
