// The build step's compressor: a parse of the image into tokens, and the
// emitter that serialises a parse into a block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarninfra::lzss {

// One token: a literal (length 1) or a back-reference (length 3..258) whose
// source ends `gap` bytes before the current position.
struct Token {
  std::uint16_t length;
  std::uint16_t gap;
};

// The parse whose block is the smallest the format allows for `image`:
// dynamic programming over every match in the window, counting each group's
// flag byte exactly.
std::vector<Token> optimal_parse(std::span<const std::uint8_t> image);

// The longest match at each position, for comparison.
std::vector<Token> greedy_parse(std::span<const std::uint8_t> image);

// The block of a parse of `image`; each back-reference in its shortest form.
std::vector<std::uint8_t> emit(std::span<const Token> parse, std::span<const std::uint8_t> image);

// The block size a parse will emit, without emitting it.
std::size_t block_size(std::span<const Token> parse);

}  // namespace tarninfra::lzss
