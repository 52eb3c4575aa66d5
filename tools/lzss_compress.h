// The build step's compressor: a parse of the image into tokens, and the
// emitter that serialises a parse into a block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lzss_format.h"

namespace tarninfra::lzss {

// One token: a literal (length 1) or a back-reference (length 3..258) whose
// source ends `gap` bytes before the current position.
struct Token {
  std::uint16_t length;
  std::uint16_t gap;
};

// What the decoder spends on each kind of token, in picoseconds: a literal, a
// reference in each form (reading it, its test, the first two moves of its
// copy), and a copy longer than two moves (the branch out of line, then each
// further move). A group's own work (its flag byte, its end) comes once in
// eight tokens, and so is a share of each token's. The forms' costs must not
// fall from near to middle to far: the parse takes the nearest source that
// holds a length, which holds it in the cheapest form.
struct DecodeCosts {
  unsigned literal = 0;
  PerForm<unsigned> reference = {};
  unsigned long_copy = 0;
  unsigned move = 0;
};

// The costs decode_bench --token-costs fitted to this decoder (bench/README.md
// says how), over random blocks of every kind of token: the medians of seven
// fits, the three forms alike within their spread (2.3 to 2.6 ns each) and
// set apart by a hair so that they do not fall.
inline constexpr DecodeCosts measured_decode_costs = {
    .literal = 690,
    .reference = {.near = 2550, .middle = 2555, .far = 2560},
    .long_copy = 13500,
    .move = 200,
};

// The cost a parse minimises: block bytes plus `lambda` bytes for each
// nanosecond that `costs` says the decoder spends on it. Lambda 0 is the
// smallest block.
struct ParseWeights {
  double lambda = 0;
  DecodeCosts costs{};
};
inline constexpr ParseWeights size_only{};

// The weights of the shipped blocks: of the trade-off table's points
// (bench/README.md), the one that decodes fastest with its block at most 3 %
// above the smallest; a larger lambda up to 2 buys no more speed.
inline constexpr ParseWeights table_weights = {.lambda = 0.7, .costs = measured_decode_costs};

// The parse of `image` whose combined cost under `weights` is the least the
// format allows: dynamic programming over every match in the window, counting
// each group's flag byte exactly. Throws std::invalid_argument for costs whose
// forms get cheaper with the gap.
std::vector<Token> optimal_parse(std::span<const std::uint8_t> image, const ParseWeights& weights = size_only);

// The longest match at each position, for comparison.
std::vector<Token> greedy_parse(std::span<const std::uint8_t> image);

// The block of a parse of `image`; each back-reference in its shortest form.
std::vector<std::uint8_t> emit(std::span<const Token> parse, std::span<const std::uint8_t> image);

// The block size a parse will emit, without emitting it.
std::size_t block_size(std::span<const Token> parse);

// The combined cost that optimal_parse minimises, in thousandths of a byte,
// each token's rounded as the parse rounds it.
std::uint64_t combined_cost(std::span<const Token> parse, const ParseWeights& weights);

}  // namespace tarninfra::lzss
