// An arbitrary block and output size for the constant table's decoder. It must
// stay inside both buffers (the sanitizers watch every access) and agree with
// the plain reading of the format on the verdict and on every byte produced;
// and so must the same block decoded across pieces of the image, each in a
// buffer of exactly its size, cut at places drawn from the input itself.
//
// Input: the output size in three bytes, least significant first, its top
// byte taken modulo 2 (so up to 128 KiB); then the block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "executions.h"
#include "lzss_pieces.h"
#include "plain_decode.h"

namespace {

// Decodes into pieces whose lengths a generator seeded from the input draws:
// empty and single bytes, runs of tens of bytes and of thousands.
bool decoded_in_pieces(const std::uint8_t* block, std::size_t in_size, const std::uint8_t* data, std::size_t size,
                       const std::uint8_t* expected, std::size_t out_size, bool verdict) {
  std::seed_seq seed(data, data + std::min<std::size_t>(size, 64));
  std::mt19937 rng(seed);
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
  std::vector<tarninfra::lzss::Piece> pieces;
  for (std::size_t at = 0; at < out_size || pieces.empty();) {
    const unsigned kind = rng() % 8;
    const std::size_t drawn = kind == 0 ? 0 : kind == 1 ? 1 : kind < 6 ? rng() % 48 : rng() % 6000;
    // The decoder takes fewer than 65536 pieces.
    const std::size_t length = pieces.size() == 65534 ? out_size - at : std::min(out_size - at, drawn);
    buffers.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(length));
    pieces.push_back({buffers.back().get(), at});
    at += length;
  }
  pieces.push_back({nullptr, out_size});
  const std::size_t count = pieces.size() - 1;
  std::vector<std::uint16_t> index(tarninfra::lzss::piece_index_size(out_size));
  const bool decoded = tarninfra::lzss::decode_into_pieces(block, in_size, pieces.data(), count, index.data());
  if (decoded != verdict) return false;
  for (std::size_t k = 0; decoded && k < count; ++k)
    if (!std::equal(pieces[k].data, pieces[k].data + (pieces[k + 1].start - pieces[k].start),
                    expected + pieces[k].start))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarninfra::fuzz::executions.count();
  if (size < 3) return 0;
  const std::size_t out_size = data[0] | data[1] << 8 | (data[2] & 1u) << 16;
  const std::size_t in_size = size - 3;
  // Buffers of exactly their sizes, so that one byte too far is a finding.
  auto block = std::make_unique<std::uint8_t[]>(in_size);
  std::copy(data + 3, data + size, block.get());
  auto image = std::make_unique_for_overwrite<std::uint8_t[]>(out_size);
  auto expected = std::make_unique_for_overwrite<std::uint8_t[]>(out_size);

  const bool decoded = tarninfra::lzss::decode(block.get(), in_size, image.get(), out_size);
  const auto plain = tarninfra::fuzz::plain_decode(block.get(), in_size, expected.get(), out_size);
  if (decoded != plain.decoded) __builtin_trap();
  if (decoded && !std::equal(image.get(), image.get() + out_size, expected.get())) __builtin_trap();
  if (!decoded_in_pieces(block.get(), in_size, data, size, expected.get(), out_size, decoded)) __builtin_trap();
  return 0;
}
