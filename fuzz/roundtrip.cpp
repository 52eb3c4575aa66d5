// An arbitrary image through the build step's compressor and back through the
// decoder: both parses must emit the block size they promise, in the format's
// canonical forms, and decode to exactly the image; the optimal parse is never
// larger than the greedy one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lzss_compress.h"
#include "lzss_decode.h"
#include "plain_decode.h"

namespace lzss = tarninfra::lzss;

namespace {

std::size_t checked_block(std::span<const std::uint8_t> image, const std::vector<lzss::Token>& parse) {
  const std::vector<std::uint8_t> emitted = lzss::emit(parse, image);
  if (emitted.size() != lzss::block_size(parse)) __builtin_trap();
  // Buffers of exactly their sizes, so that one byte too far is a finding.
  auto block = std::make_unique<std::uint8_t[]>(emitted.size());
  std::copy(emitted.begin(), emitted.end(), block.get());
  auto out = std::make_unique_for_overwrite<std::uint8_t[]>(image.size());
  if (!lzss::decode(block.get(), emitted.size(), out.get(), image.size())) __builtin_trap();
  if (!std::equal(image.begin(), image.end(), out.get())) __builtin_trap();
  const auto plain = tarninfra::fuzz::plain_decode(block.get(), emitted.size(), out.get(), image.size());
  if (!plain.decoded || !plain.canonical) __builtin_trap();
  return emitted.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  const std::size_t optimal = checked_block(image, lzss::optimal_parse(image));
  const std::size_t greedy = checked_block(image, lzss::greedy_parse(image));
  if (optimal > greedy) __builtin_trap();
  return 0;
}
