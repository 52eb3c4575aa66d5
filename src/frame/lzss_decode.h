// The constant table's decoder: one forward pass over the block, writing the
// image in place, by one token loop over where its output goes: here one
// buffer holding the whole image, and in lzss_pieces.h the image spread over
// the buffers of its pieces. Every length is checked against the block and
// the image before anything is read or copied, so a damaged block is only
// ever reported.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compiler.h"
#include "lzss_format.h"

namespace tarninfra::lzss {

// The decoder's moves: a reference's copy is made in moves of move_width
// bytes, the first inline_moves of them whatever its length, and so may write
// up to copy_slack bytes past its end. The parse prices copies by these.
inline constexpr std::size_t move_width = 16;
inline constexpr std::size_t inline_moves = 2;
inline constexpr std::size_t copy_slack = move_width * inline_moves;

namespace detail {

// Bytes a group may read at most, counting the over-reads of the fast loop: a
// flag byte, eight three-byte references and an eight-byte literal read. A
// literal run is one eight-byte move, and a reference's copy may write up to
// copy_slack bytes past its end, where the next run's move also stays; so a
// group writes at most group_output_most bytes from where it starts, and where
// that much room is left its references need no test of the room.
inline constexpr std::size_t group_input_reach = 1 + tokens_per_group * 3 + 8;
inline constexpr std::size_t group_output_reach = 8;
inline constexpr std::size_t group_output_most = tokens_per_group * max_length + copy_slack;

// Moves n bytes from src to dst, a move at a time, rewriting up to
// move_width - 1 bytes past dst + n. The source run ends at or before dst, so
// each of its bytes is read before anything is written over it; the bytes
// past n are rewritten by later tokens.
inline void copy_chunks(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
  std::size_t k = 0;
  do {
    std::uint8_t chunk[move_width];
    std::memcpy(chunk, src + k, move_width);
    std::memcpy(dst + k, chunk, move_width);
    k += move_width;
  } while (k < n);
}

// copy_chunks with its first two moves inline, whatever the length: a test
// of the length is a branch that no history predicts, and all but a few
// references (one in a hundred of the asset table's) are no longer than two
// moves. The rest of a longer copy goes out of the way.
inline void copy_with_slack(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
  static_assert(inline_moves == 2);
  std::uint8_t chunk[move_width];
  std::memcpy(chunk, src, move_width);
  std::memcpy(dst, chunk, move_width);
  std::memcpy(chunk, src + move_width, move_width);
  std::memcpy(dst + move_width, chunk, move_width);
  if (n > copy_slack) [[unlikely]]
    copy_chunks(dst + copy_slack, src + copy_slack, n - copy_slack);
}

// A reference's first two bytes, b0 | b1 << 8, as the fast loop carries them.
inline std::uint32_t first_two(const std::uint8_t* in, std::size_t at) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint16_t two;
    std::memcpy(&two, in + at, 2);  // one load, where the compiler would make two of the bytes
    return two;
  }
  return in[at] | std::uint32_t{in[at + 1]} << 8;
}

// Where the next token after a reference starts (a reference, or the next
// group's flag byte), and its first two bytes, from the reference's own
// (`bytes`) and `after_two`, its place were the reference two bytes long.
// On x86-64 both places' bytes are loaded and one of each pair is kept by a
// conditional move on the sign test of the far form, so that the chain from
// one reference to the next waits on no load; elsewhere the place is chosen
// first and its bytes loaded from it.
struct Next {
  std::size_t at;
  std::uint32_t bytes;
};
inline Next next_token(const std::uint8_t* in, std::uint32_t bytes, std::size_t after_two) noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  Next next = {after_two, first_two(in, after_two)};
  const std::size_t after_three = after_two + 1;
  const std::uint32_t bytes_after_three = first_two(in, after_three);
  // A compiler would make the two choices one branch, which no history predicts.
  asm("testb %h[b], %b[b]\n\tcmovs %[at3], %[at]\n\tcmovs %[bytes3], %[bytes]"
      : [at] "+&r"(next.at), [bytes] "+&r"(next.bytes)
      : [at3] "r"(after_three), [bytes3] "r"(bytes_after_three), [b] "Q"(bytes)
      : "cc");
  return next;
#else
  const std::size_t at = far_form(bytes & 0xFFu, bytes >> 8) ? after_two + 1 : after_two;
  return {at, first_two(in, at)};
#endif
}

// A flag byte's layout, looked up once per group: the literals before each
// of its references and after the last, four bits each in token order, and
// in the top four bits the number of references.
inline constexpr auto group_layouts = [] {
  std::array<std::uint64_t, 256> layouts{};
  for (unsigned flags = 0; flags < layouts.size(); ++flags) {
    std::uint64_t layout = 0;
    unsigned references = 0, run = 0, shift = 0;
    for (unsigned k = 0; k < tokens_per_group; ++k) {
      if (flags >> k & 1u) {
        ++run;
        continue;
      }
      layout |= std::uint64_t{run} << shift;
      shift += 4;
      run = 0;
      ++references;
    }
    layouts[flags] = layout | std::uint64_t{run} << shift | std::uint64_t{references} << 60;
  }
  return layouts;
}();

// The group's tokens from a reference on, as the token-by-token loop takes
// them, rebuilt from what the fast loop keeps: `runs`, the layout's nibbles
// after that reference's own, and `references`, its references left counting
// that one. The flag bits from that reference's on, under a run of ones.
constexpr unsigned tokens_left(std::uint64_t runs, unsigned references) {
  unsigned flags = 0, at = 1;  // the reference itself is a 0 bit
  for (unsigned k = 0; k < references; ++k, runs >>= 4) {
    const unsigned run = runs & 0xFu;
    flags |= ((1u << run) - 1) << at;
    at += run + 1;
  }
  return flags | 0xFFu << (at - 1);
}

// Where a reference's source run lies, for the fast loop: `offset` bytes into
// `buffer`, with `room` bytes of that buffer left after the run and a move's
// over-read, a room that wraps below zero where there are too few.
struct Source {
  const std::uint8_t* buffer;
  std::size_t offset;
  std::size_t room;
};

// The token loop's output, one buffer holding the whole image. `end` is where
// the buffer of the current position ends, which the fast loop's moves must
// not pass; `reach` makes a position below the image's size writable; `copy`
// is a reference's exact copy, its source already checked.
class WholeImage {
 public:
  WholeImage(std::uint8_t* image, std::size_t size) : end(size), image_(image) {}
  std::size_t end;
  std::uint8_t* at(std::size_t p) const { return image_ + p; }
  // The source run ends before the position being written, in this buffer.
  Source source(std::size_t s, std::size_t) const { return {image_, s, 0}; }
  void reach(std::size_t) const {}
  void copy(std::size_t p, std::size_t s, std::size_t n) const {
    if (n <= copy_slack && end - p >= copy_slack)
      copy_with_slack(image_ + p, image_ + s, n);  // two sixteen-byte moves
    else
      std::memcpy(image_ + p, image_ + s, n);
  }

 private:
  std::uint8_t* image_;
};

// Where the token loop stands: in the block, in the image, and in a group
// that the whole-group loop left (token_by_token's flags, or 0).
struct Progress {
  std::size_t i, p;
  unsigned flags;
};

// Whole groups while a group's reach fits in the block and its first move in
// the output's current buffer: per reference, the literals before it as one
// eight-byte move, its form read by one lookup, one test that its source lies
// in the output (and, `checked`, its copy in the current buffer), and its
// moves; then the group's last literals. The loop runs once per reference, so
// that the group's layout costs one exit, not a test per token. Unchecked, it
// runs only while a whole group's writes fit. Leaves at the first reference
// whose test fails, with the rest of its group in `flags`.
//
// The output comes by value and everything stays in locals: a byte written
// through a pointer may be any object's, so that members reached through a
// reference would be read again after every move.
template <bool checked, class Output>
Progress whole_groups(const std::uint8_t* in, std::size_t in_size, const Output out, std::size_t i,
                      std::size_t p) noexcept {
  const std::size_t end = out.end;
  constexpr std::size_t reach = checked ? group_output_reach : group_output_most;
  if (in_size < group_input_reach || end < reach) return {i, p, 0};
  const std::size_t last_i = in_size - group_input_reach, last_p = end - reach;
  // The first two bytes at `at`, or at a group's flag byte, carried from the
  // token before.
  std::uint32_t bytes = i <= last_i ? first_two(in, i) : 0;
  while (i <= last_i && p <= last_p) {
    const unsigned flags = bytes & 0xFFu;
    ++i;
    std::uint64_t runs = group_layouts[flags];
    // The first run from the flag byte itself: the table's load then stays
    // off the chain from one group's position in the block to the next.
    unsigned literals = static_cast<unsigned>(std::countr_one(flags));
    // Where the next reference starts, carried from one to the next: the
    // literals before it are known before the reference before them is read,
    // so that the block's bytes feed one sum a step, not two.
    std::size_t at = i + literals;
    bytes = first_two(in, at);
    for (unsigned references = static_cast<unsigned>(runs >> 60); references; --references) {
      runs >>= 4;
      std::memcpy(out.at(p), in + (at - literals), 8);
      p += literals;
      const Backref ref = read_backref(bytes & 0xFFu, bytes >> 8, in[at + 2]);
      // Where the source starts, the room after the copy, and the room after
      // the source run in its buffer: any is below zero, and so wraps past
      // the top bit, exactly when the block is damaged or a buffer nearly
      // done. One branch for all (buffers are smaller than half the address
      // space).
      const std::size_t source = p - ref.gap - ref.length;
      const Source from = out.source(source, ref.length);
      std::size_t below = source | from.room;
      if constexpr (checked) below |= end - p - ref.length - copy_slack;
      if (static_cast<std::ptrdiff_t>(below) < 0) return {at, p, tokens_left(runs, references)};
      // Read before the moves, which the compiler must take to write over the block.
      const Next next = next_token(in, bytes, at + (runs & 0xFu) + form_size.near);
      copy_with_slack(out.at(p), from.buffer + from.offset, ref.length);
      p += ref.length;
      literals = runs & 0xFu;
      at = next.at;
      bytes = next.bytes;
    }
    std::memcpy(out.at(p), in + (at - literals), 8);
    p += literals;
    i = at;
  }
  return {i, p, 0};
}

// The decoder's one token loop, over where its output goes: whole groups
// where they fit, and the rest of a group that they leave, or a group that
// does not fit, token by token with every length tested and exact copies.
//
// The token-by-token flags: the group's remaining flag bits under a run of
// eight ones, so that bit 8 stays set while the group has tokens left.
template <class Output>
bool decode_tokens(const std::uint8_t* in, std::size_t in_size, Output& out, std::size_t out_size) noexcept {
  std::size_t i = 0, p = 0;
  for (;;) {
    Progress fast = whole_groups<false>(in, in_size, out, i, p);
    if (!fast.flags) fast = whole_groups<true>(in, in_size, out, fast.i, fast.p);
    i = fast.i;
    p = fast.p;
    unsigned flags = fast.flags;
    // The output may be complete already: the rest of a group's flag bits is
    // ignored.
    if (p == out_size) return i == in_size;
    if (!(flags & 0x100u)) {
      if (i >= in_size) return false;
      flags = 0xFF00u | in[i++];
    }
    do {
      if (flags & 1u) {
        if (i >= in_size) return false;
        out.reach(p);
        *out.at(p++) = in[i++];
      } else {
        if (in_size - i < 2) return false;
        const Backref ref = read_backref(in[i], in[i + 1], in_size - i > 2 ? in[i + 2] : 0);
        if (ref.size > in_size - i || ref.gap + ref.length > p || ref.length > out_size - p) return false;
        out.copy(p, p - ref.gap - ref.length, ref.length);
        i += ref.size;
        p += ref.length;
      }
      if (p == out_size) return i == in_size;
    } while ((flags >>= 1) & 0x100u);
  }
}

}  // namespace detail

// True when `in` (exactly in_size bytes) decodes to exactly out_size bytes.
TARNINFRA_NOINLINE inline bool decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                                      std::size_t out_size) noexcept {
  if (out_size == 0) return in_size == 0;
  detail::WholeImage image(out, out_size);
  return detail::decode_tokens(in, in_size, image, out_size);
}

}  // namespace tarninfra::lzss
