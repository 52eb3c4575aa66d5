// The stored form of a module's constant table: the compressed block and the
// uncompressed length fields, as the build step emits them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tarninfra {

struct ConstantTable {
  const std::uint8_t* block;
  std::uint32_t input_size;
  std::uint32_t output_size;
  std::uint32_t text_count;
  std::uint32_t plain_count;         // texts from this position on are interned
  std::uint32_t bytes_count;         // bytes constants follow the texts
  std::uint8_t text_width;           // bits per text length field
  std::uint8_t bytes_width;          // bits per bytes length field
  const std::uint8_t* text_lengths;  // fields packed least significant bit first
  const std::uint8_t* bytes_lengths;
};

// A key and its value, each by its position in a constant table: one entry of
// a dictionary that a module body builds.
template <class Position>
struct PositionPair {
  Position key;
  Position value;
};

// A key and a list, each by position, and the source line at which the list
// is built: one entry of a dictionary of lists that a module body builds.
template <class Position, class SourceLine>
struct KeyedList {
  Position key;
  std::span<const Position> items;
  SourceLine line;
};

// Field `index` of a packed array of `width`-bit fields (width <= 32).
constexpr std::uint32_t read_field(const std::uint8_t* packed, unsigned width, std::size_t index) {
  const std::size_t first_bit = index * width;
  std::uint64_t bits = 0;
  const std::size_t first = first_bit / 8, last = (first_bit + width - 1) / 8;
  for (std::size_t b = last + 1; b-- > first;) bits = (bits << 8) | packed[b];
  return static_cast<std::uint32_t>((bits >> (first_bit % 8)) & ((std::uint64_t{1} << width) - 1));
}

// Whether the n bytes at `bytes` are all ASCII, as a text that the build step
// recorded so must be before it is taken as one: eight bytes at a time, where
// the compiler may take more.
inline bool all_ascii(const std::uint8_t* bytes, std::size_t n) {
  std::uint64_t any = 0;
  std::size_t k = 0;
  for (; n - k >= 8; k += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + k, 8);
    any |= word;
  }
  for (; k < n; ++k) any |= bytes[k];
  return !(any & 0x8080808080808080u);
}

}  // namespace tarninfra
