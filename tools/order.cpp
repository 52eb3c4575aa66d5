/*
 * Marks the interned texts, sorts the constants by rank and joins their values into the image. The
 * lengths stand in the same order, texts before bytes, so a value starts at the sum of the lengths
 * before it.
 */
#include "order.h"

#include <algorithm>

namespace tarninfra::build {

Ordered table_order(std::vector<Constant> constants) {
  for (Constant& c : constants) c.interned = !c.is_bytes && (c.interned || identifier_like(c.value));
  auto rank = [](const Constant& c) { return c.is_bytes ? 2 : c.interned ? 1 : 0; };
  std::stable_sort(constants.begin(), constants.end(), [&](const Constant& a, const Constant& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    // Equal to the stable sort, so bytes constants keep their incoming order.
    if (a.is_bytes) return false;
    // Unsigned bytes put UTF-8 in code point order; signed ones would put 0xC3 before 'a'.
    return std::lexicographical_compare(
        a.value.begin(), a.value.end(), b.value.begin(), b.value.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
  const auto plain = std::count_if(constants.begin(), constants.end(), [&](const Constant& c) { return rank(c) == 0; });
  Ordered o{.constants = std::move(constants),
            .plain_count = static_cast<std::size_t>(plain),
            .image = {},
            .text_lengths = {},
            .bytes_lengths = {}};
  for (const Constant& c : o.constants) {
    o.image += c.value;
    (c.is_bytes ? o.bytes_lengths : o.text_lengths).push_back(c.value.size());
  }
  return o;
}

}  // namespace tarninfra::build
