#include "compress.h"

#include <cstring>
#include <span>
#include <stdexcept>

#include "lzss_compress.h"
#include "lzss_decode.h"

namespace tarninfra::build {

std::vector<std::uint8_t> compress(const std::string& image) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
  std::vector<std::uint8_t> block = lzss::emit(lzss::optimal_parse(bytes, lzss::table_weights), bytes);
  std::vector<std::uint8_t> check(image.size());
  if (!lzss::decode(block.data(), block.size(), check.data(), check.size()) ||
      std::memcmp(check.data(), image.data(), image.size()) != 0)
    throw std::runtime_error("internal error: the block does not decode to its image");
  return block;
}

Table build_table(std::vector<Constant> constants) {
  Table t{.order = table_order(std::move(constants)), .block = {}};
  t.block = compress(t.order.image);
  return t;
}

}  // namespace tarninfra::build
