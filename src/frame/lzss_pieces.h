// The token loop's second output model: the image spread over pieces, each
// constant's own object, so that the constants are made where they are
// decoded. Its moves stay inside the current piece; a source run is found
// through an index, in whichever earlier piece it lies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compiler.h"
#include "lzss_decode.h"

namespace tarninfra::lzss {

// One piece of an image that lies spread over buffers: the image's bytes
// from position `start` up to the next piece's start, at `data`.
struct Piece {
  std::uint8_t* data;
  std::size_t start;
};

// Image bytes per entry of the index that finds the piece of a position.
inline constexpr std::size_t piece_index_step = 64;
constexpr std::size_t piece_index_size(std::size_t out_size) {
  return (out_size + piece_index_step - 1) / piece_index_step;
}

namespace detail {

// The token loop's output spread over pieces (see decode_into_pieces): the
// fast loop's moves stay inside the current piece, and a source run is found
// through the index, in whichever earlier piece it lies.
class ImagePieces {
 public:
  ImagePieces(const Piece* pieces, const std::uint16_t* index) : pieces_(pieces), index_(index) { enter(0); }
  std::size_t end;
  std::uint8_t* at(std::size_t p) const { return data_ + (p - start_); }
  Source source(std::size_t s, std::size_t n) const {
    // A run that starts before the image fails the caller's test of s itself;
    // position 0 stands in for it meanwhile. The index names the piece of its
    // step's first position: a run that starts in a later piece of the step,
    // as one that ends too near its piece's end, fails the test of the room,
    // and the token-by-token path finds its piece.
    const std::size_t valid = static_cast<std::ptrdiff_t>(s) < 0 ? 0 : s;
    const Piece* piece = pieces_ + index_[valid / piece_index_step];
    return {piece->data, valid - piece->start, piece[1].start - valid - n - copy_slack};
  }
  void reach(std::size_t p) {
    while (p >= end) enter(current_ + 1);
  }
  // Piece by piece on both sides: the run written may end pieces, and the run
  // read may cross from one piece into the next.
  void copy(std::size_t p, std::size_t s, std::size_t n) {
    while (n) {
      reach(p);
      std::uint8_t* dst = at(p);
      const std::size_t here = std::min(n, end - p);
      for (std::size_t done = 0; done < here;) {
        const std::size_t k = piece_of(s + done);
        const std::size_t part = std::min(here - done, pieces_[k + 1].start - (s + done));
        std::memcpy(dst + done, pieces_[k].data + (s + done - pieces_[k].start), part);
        done += part;
      }
      p += here;
      s += here;
      n -= here;
    }
  }

 private:
  // The piece that holds position s (below the image's size): the index
  // names the piece of its step's first position, and only a piece that
  // ends within the step can lie between.
  std::size_t piece_of(std::size_t s) const {
    std::size_t k = index_[s / piece_index_step];
    while (pieces_[k + 1].start <= s) ++k;
    return k;
  }
  void enter(std::size_t k) {
    current_ = k;
    data_ = pieces_[k].data;
    start_ = pieces_[k].start;
    end = pieces_[k + 1].start;
  }
  const Piece* pieces_;
  const std::uint16_t* index_;
  std::size_t current_ = 0, start_ = 0;
  std::uint8_t* data_ = nullptr;
};

}  // namespace detail

// decode, with the image spread over `count` pieces, each in a buffer of
// exactly its size: pieces[k] holds the positions from pieces[k].start up to
// pieces[k + 1].start, with pieces[0].start 0, the starts ascending (a piece
// may be empty), and pieces[count].start, the image's size, the end of the
// last; count is below 65536. `index` is room for piece_index_size(image
// size) entries, which this fills. The verdict is decode's, and so, where it
// is true, is every byte; nothing is written outside the pieces.
TARNINFRA_NOINLINE inline bool decode_into_pieces(const std::uint8_t* in, std::size_t in_size, const Piece* pieces,
                                                  std::size_t count, std::uint16_t* index) noexcept {
  const std::size_t out_size = pieces[count].start;
  if (out_size == 0) return in_size == 0;
  std::size_t k = 0;
  for (std::size_t step = 0; step < piece_index_size(out_size); ++step) {
    while (pieces[k + 1].start <= step * piece_index_step) ++k;
    index[step] = static_cast<std::uint16_t>(k);
  }
  detail::ImagePieces image(pieces, index);
  return detail::decode_tokens(in, in_size, image, out_size);
}

}  // namespace tarninfra::lzss
