// The order room: a module's constants in table order, laid end to end as the
// image that the compress room packs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "read.h"

namespace tarninfra::build {

// Constants in table order: plain texts, then interned texts, each ascending
// by code point, then bytes constants in the order written; and their image.
struct Ordered {
  std::vector<Constant> constants;
  std::size_t plain_count;
  std::string image;  // every value in table order, end to end
  std::vector<std::size_t> text_lengths, bytes_lengths;
};

Ordered table_order(std::vector<Constant> constants);

}  // namespace tarninfra::build
