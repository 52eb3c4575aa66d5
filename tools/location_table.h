// Location tables of code objects, in the interpreter's own format (3.11+):
// one entry per code unit here, each a first byte 1ccccnnn (c the form, n the
// code units less one) and the form's payload.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarninfra::locations {

struct Position {
  int line, column, end_column;
};

namespace detail {
inline void varint(std::vector<std::uint8_t>& out, unsigned v) {
  while (v >= 64) {
    out.push_back(static_cast<std::uint8_t>(0x40 | (v & 63)));
    v >>= 6;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void svarint(std::vector<std::uint8_t>& out, int v) {
  varint(out, v < 0 ? (static_cast<unsigned>(-v) << 1) | 1 : static_cast<unsigned>(v) << 1);
}
}  // namespace detail

// The table for code that starts at first_line, one code unit per position.
inline std::vector<std::uint8_t> encode(int first_line, const std::vector<Position>& positions) {
  std::vector<std::uint8_t> out;
  int previous = first_line;
  for (const Position& p : positions) {
    if (p.column < 0 || p.end_column < p.column) throw std::invalid_argument("column range reversed");
    const int delta = p.line - previous;
    const int width = p.end_column - p.column;
    if (delta == 0 && p.column < 80 && width < 16) {  // short form, codes 0-9
      out.push_back(static_cast<std::uint8_t>(0x80 | ((p.column / 8) << 3)));
      out.push_back(static_cast<std::uint8_t>(((p.column % 8) << 4) | width));
    } else if (delta >= 0 && delta < 3 && p.column < 128 && p.end_column < 128) {  // one-line, 10-12
      out.push_back(static_cast<std::uint8_t>(0x80 | ((10 + delta) << 3)));
      out.push_back(static_cast<std::uint8_t>(p.column));
      out.push_back(static_cast<std::uint8_t>(p.end_column));
    } else {  // long form, 14
      out.push_back(static_cast<std::uint8_t>(0x80 | (14 << 3)));
      detail::svarint(out, delta);
      detail::varint(out, 0);  // ends on its own line
      detail::varint(out, static_cast<unsigned>(p.column + 1));
      detail::varint(out, static_cast<unsigned>(p.end_column + 1));
    }
    previous = p.line;
  }
  return out;
}

}  // namespace tarninfra::locations
