// An arbitrary image through the build step's compressor and back through the
// decoder: every parse must emit the block size it promises, in the format's
// canonical forms, and decode to exactly the image; the smallest parse is never
// larger than the greedy one, and the table's parse never costs more, by its
// own weights, than either.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "executions.h"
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
  tarninfra::fuzz::executions.count();
  const std::span<const std::uint8_t> image(data, size);
  const std::vector<lzss::Token> smallest = lzss::optimal_parse(image), greedy = lzss::greedy_parse(image),
                                 table = lzss::optimal_parse(image, lzss::table_weights);
  if (checked_block(image, smallest) > checked_block(image, greedy)) __builtin_trap();
  checked_block(image, table);
  const std::uint64_t cost = lzss::combined_cost(table, lzss::table_weights);
  if (cost > lzss::combined_cost(smallest, lzss::table_weights) ||
      cost > lzss::combined_cost(greedy, lzss::table_weights))
    __builtin_trap();
  return 0;
}
