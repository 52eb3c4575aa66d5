#include "lzss_compress.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "lzss_format.h"

namespace tarninfra::lzss {
namespace {

// Farthest distance from a copy's start to the current position.
constexpr unsigned max_distance = far_max_gap + max_length;
// Distances below which a two-byte form may exist (near: n + 127; middle:
// n + 639 with n <= 34).
constexpr unsigned near_reach = near_max_gap;
constexpr unsigned middle_reach = middle_max_gap + middle_max_length;
constexpr unsigned far_prefix = far_max_gap + min_length;

// Match lengths run[d] = common length of image[p..] and image[p-d..] for the
// current p, capped at max_length, kept while p walks down the image.
class MatchRuns {
 public:
  explicit MatchRuns(std::span<const std::uint8_t> image)
      : reversed_(image.rbegin(), image.rend()), run_(max_distance + 1, 0) {}

  // Moves to position p (p decreasing by one each call); returns the highest
  // distance that holds a source.
  unsigned advance(std::size_t p) {
    const std::size_t n = reversed_.size();
    const unsigned top = static_cast<unsigned>(std::min<std::size_t>(p, max_distance));
    const std::uint8_t here = reversed_[n - 1 - p];
    const std::uint8_t* src = reversed_.data() + (n - 1 - p);  // src[d] == image[p - d]
    std::uint16_t* run = run_.data();
    for (unsigned d = 1; d <= top; ++d) {
      const std::uint16_t grown = static_cast<std::uint16_t>(std::min<unsigned>(run[d] + 1u, max_length));
      run[d] = src[d] == here ? grown : 0;
    }
    return top;
  }

  // The longest usable length over distances [max_length, last], where no
  // copy can overlap its target; 0 if the range is empty.
  unsigned longest_beyond_overlap(unsigned last) const {
    std::uint16_t best = 0;
    for (unsigned d = max_length; d <= last; ++d) best = std::max(best, run_[d]);
    return best;
  }

  // The first distance in [from, last] whose run is exactly len.
  unsigned find(unsigned from, unsigned last, unsigned len) const {
    const auto* it = std::find(run_.data() + from, run_.data() + last + 1, len);
    return static_cast<unsigned>(it - run_.data());
  }

  // Longest usable length at distance d: the copy may not overlap its target.
  unsigned longest(unsigned d) const { return std::min<unsigned>(run_[d], d); }

 private:
  std::vector<std::uint8_t> reversed_;
  std::vector<std::uint16_t> run_;
};

// For one position: for each length n, the size of the cheapest form that
// holds it (0: none) and a distance that gives it.
struct Choices {
  std::uint8_t size[max_length + 1];
  std::uint16_t distance[max_length + 1];
  unsigned longest;

  void gather(const MatchRuns& runs, unsigned top) {
    longest = 0;
    std::memset(size, 0, sizeof size);
    if (top < min_length) return;
    // A length n has a two-byte form when some distance up to n + 639
    // (n <= 34, middle form) or n + 127 (near form) holds a match of n: a
    // running maximum over distances, as n grows.
    mark(runs, top, min_length, middle_max_length, middle_max_gap, 2);
    mark(runs, top, middle_max_length + 1, max_length, near_max_gap, 2);
    mark_far(runs, top);
  }

 private:
  void mark(const MatchRuns& runs, unsigned top, unsigned first, unsigned last, unsigned max_gap,
            std::uint8_t form_size) {
    unsigned best = 0, at = 0, d = 1;
    for (unsigned n = first; n <= last; ++n) {
      for (const unsigned reach = std::min(n + max_gap, top); d <= reach; ++d) {
        const unsigned len = runs.longest(d);
        if (len > best) best = len, at = d;
      }
      if (best < n) {
        if (d > top) break;  // no distance left to grow the maximum
        continue;
      }
      if (!size[n]) {
        size[n] = form_size;
        distance[n] = static_cast<std::uint16_t>(at);
      }
      longest = std::max(longest, n);
    }
  }

  // The three-byte form reaches n + 16511: first the maximum over every
  // distance up to 3 + 16511 (one pass the compiler vectorises), then the
  // distances that each longer n adds.
  void mark_far(const MatchRuns& runs, unsigned top) {
    const unsigned first_reach = std::min(far_max_gap + min_length, top);
    unsigned best = 0, at = 0;
    for (unsigned d = 1; d < max_length && d <= first_reach; ++d) {
      const unsigned len = runs.longest(d);
      if (len > best) best = len, at = d;
    }
    if (first_reach >= max_length) {
      const unsigned beyond = runs.longest_beyond_overlap(first_reach);
      if (beyond > best) best = beyond, at = runs.find(max_length, first_reach, beyond);
    }
    unsigned d = first_reach + 1;
    for (unsigned n = min_length; n <= max_length; ++n) {
      for (const unsigned reach = std::min(n + far_max_gap, top); d <= reach; ++d) {
        const unsigned len = runs.longest(d);
        if (len > best) best = len, at = d;
      }
      if (best < n) {
        if (d > top) break;
        continue;
      }
      if (!size[n]) {
        size[n] = 3;
        distance[n] = static_cast<std::uint16_t>(at);
      }
      longest = std::max(longest, n);
    }
  }
};

}  // namespace

std::vector<Token> optimal_parse(std::span<const std::uint8_t> image) {
  const std::size_t n = image.size();
  constexpr unsigned states = tokens_per_group;
  // cost[p][r]: fewest block bytes for image[p..] when r tokens of the current
  // group are already written (r == 0: the next token opens a group).
  std::vector<std::uint32_t> cost((n + 1) * states, 0);
  std::vector<Token> pick(n * states);
  MatchRuns runs(image);
  Choices choices;
  for (std::size_t p = n; p-- > 0;) {
    choices.gather(runs, runs.advance(p));
    const std::uint32_t* after = &cost[(p + 1) * states];
    for (unsigned r = 0; r < states; ++r) {
      const unsigned next = (r + 1) % states;
      std::uint32_t best = 1 + after[next];
      Token token{1, 0};
      const unsigned longest = std::min<std::size_t>(choices.longest, n - p);
      for (unsigned len = min_length; len <= longest; ++len) {
        if (!choices.size[len]) continue;
        const std::uint32_t c = choices.size[len] + cost[(p + len) * states + next];
        if (c < best) {
          best = c;
          token = {static_cast<std::uint16_t>(len), static_cast<std::uint16_t>(choices.distance[len] - len)};
        }
      }
      cost[p * states + r] = best + (r == 0 ? 1 : 0);
      pick[p * states + r] = token;
    }
  }
  std::vector<Token> parse;
  for (std::size_t p = 0, r = 0; p < n; r = (r + 1) % states) {
    const Token t = pick[p * states + r];
    parse.push_back(t);
    p += t.length;
  }
  return parse;
}

std::vector<Token> greedy_parse(std::span<const std::uint8_t> image) {
  const std::size_t n = image.size();
  std::vector<Token> parse;
  for (std::size_t p = 0; p < n;) {
    unsigned best_len = 0, best_gap = 0, best_size = 0;
    const std::size_t far = std::min<std::size_t>(p, max_distance);
    for (std::size_t d = min_length; d <= far; ++d) {
      const std::size_t limit = std::min<std::size_t>({d, max_length, n - p});
      std::size_t len = 0;
      while (len < limit && image[p + len] == image[p - d + len]) ++len;
      if (len < min_length) continue;
      // Longest length whose gap the format holds, cheapest form first.
      for (std::size_t l = len; l >= min_length && l + far_max_gap >= d; --l) {
        const unsigned size = backref_size(static_cast<unsigned>(d - l), static_cast<unsigned>(l));
        if (!size) continue;
        if (l > best_len || (l == best_len && size < best_size))
          best_len = static_cast<unsigned>(l), best_gap = static_cast<unsigned>(d - l), best_size = size;
        break;
      }
    }
    if (best_len) {
      parse.push_back({static_cast<std::uint16_t>(best_len), static_cast<std::uint16_t>(best_gap)});
      p += best_len;
    } else {
      parse.push_back({1, 0});
      ++p;
    }
  }
  return parse;
}

std::size_t block_size(std::span<const Token> parse) {
  std::size_t bytes = (parse.size() + tokens_per_group - 1) / tokens_per_group;
  for (const Token& t : parse) bytes += t.length == 1 ? 1 : backref_size(t.gap, t.length);
  return bytes;
}

std::vector<std::uint8_t> emit(std::span<const Token> parse, std::span<const std::uint8_t> image) {
  std::vector<std::uint8_t> block;
  block.reserve(block_size(parse));
  std::size_t p = 0, flag_at = 0;
  for (std::size_t k = 0; k < parse.size(); ++k) {
    const unsigned bit = k % tokens_per_group;
    if (bit == 0) {
      flag_at = block.size();
      block.push_back(0);
    }
    const Token t = parse[k];
    if (t.length == 1) {
      block[flag_at] = static_cast<std::uint8_t>(block[flag_at] | (1u << bit));
      block.push_back(image[p]);
    } else {
      std::uint8_t bytes[3];
      block.insert(block.end(), bytes, bytes + write_backref(bytes, t.gap, t.length));
    }
    p += t.length;
  }
  return block;
}

}  // namespace tarninfra::lzss
