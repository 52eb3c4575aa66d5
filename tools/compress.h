// The compress room's side in the build step: the block of an ordered table,
// made by lzss_compress and decoded again before anything is emitted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "order.h"

namespace tarninfra::build {

// A module's stored table: its constants in order with their image, and the block.
struct Table {
  Ordered order;
  std::vector<std::uint8_t> block;
};

// The optimal parse of `image` under the table's weights (lzss::table_weights),
// emitted, and checked to decode back to it.
std::vector<std::uint8_t> compress(const std::string& image);

Table build_table(std::vector<Constant> constants);

}  // namespace tarninfra::build
