#include "lzss_compress.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "lzss_decode.h"
#include "lzss_format.h"

namespace tarninfra::lzss {
namespace {

// Farthest distance from a copy's start to the current position.
constexpr unsigned max_distance = far_max_gap + max_length;

// Where each byte value occurs in the image, ascending: the distances at
// which a match can start are those of the current byte's occurrences.
class Occurrences {
 public:
  explicit Occurrences(std::span<const std::uint8_t> image) {
    for (std::size_t q = 0; q < image.size(); ++q) at_[image[q]].push_back(static_cast<std::uint32_t>(q));
  }

  // The positions of byte c in [from, to), ascending.
  std::span<const std::uint32_t> within(std::uint8_t c, std::size_t from, std::size_t to) const {
    const std::vector<std::uint32_t>& all = at_[c];
    const auto lo = std::lower_bound(all.begin(), all.end(), from);
    const auto hi = std::lower_bound(lo, all.end(), to);
    return {lo, hi};
  }

 private:
  std::vector<std::uint32_t> at_[256];
};

// Match lengths run[d] = common length of image[p..] and image[p-d..] for the
// current p, capped at max_length, kept while p walks down the image. Only
// the distances whose source byte equals image[p] have a run: they are the
// only entries written, and the previous position's are cleared.
class MatchRuns {
 public:
  explicit MatchRuns(std::span<const std::uint8_t> image)
      : image_(image), occurrences_(image), run_(max_distance + 1, 0), next_(max_distance + 1, 0) {}

  // Moves to position p (p decreasing by one each call).
  void advance(std::size_t p) {
    const std::size_t from = p > max_distance ? p - max_distance : 0;
    const std::span<const std::uint32_t> sources = occurrences_.within(image_[p], from, p);
    for (const std::uint32_t q : sources) {
      const std::size_t d = p - q;
      next_[d] = static_cast<std::uint16_t>(std::min<unsigned>(run_[d] + 1u, max_length));
    }
    for (const std::uint32_t q : sources_) run_[p_ - q] = 0;
    run_.swap(next_);
    sources_ = sources;
    p_ = p;
  }

  // The sources of the current position, nearest (smallest distance) last.
  std::span<const std::uint32_t> sources() const { return sources_; }
  std::size_t position() const { return p_; }

  // Longest usable length at distance d: the copy may not overlap its target.
  unsigned longest(std::size_t d) const { return std::min<unsigned>(run_[d], static_cast<unsigned>(d)); }

 private:
  std::span<const std::uint8_t> image_;
  Occurrences occurrences_;
  std::vector<std::uint16_t> run_, next_;
  std::span<const std::uint32_t> sources_;
  std::size_t p_ = 0;
};

// What the decoder spends on a reference, in picoseconds: its form's cost,
// and past its inline moves the branch out of line and every further move.
std::uint64_t reference_cost(const DecodeCosts& costs, Form form, unsigned length) {
  std::uint64_t c = costs.reference[form];
  if (length > copy_slack)
    c += costs.long_copy + std::uint64_t{costs.move} * ((length - copy_slack + move_width - 1) / move_width);
  return c;
}

// Each token's part of the combined cost, in thousandths of a byte: its bytes
// and lambda times its picoseconds (lambda bytes a nanosecond is a thousandth
// of lambda bytes a picosecond), rounded once here for the parse and for
// combined_cost alike; a group adds its flag byte.
class Weights {
 public:
  explicit Weights(const ParseWeights& w) {
    const DecodeCosts& c = w.costs;
    if (!(w.lambda >= 0) || !std::isfinite(w.lambda)) throw std::invalid_argument("lambda must be finite and >= 0");
    if (c.reference.near > c.reference.middle || c.reference.middle > c.reference.far)
      throw std::invalid_argument("a reference's decode cost must not fall from near to middle to far");
    auto scaled = [&](std::uint64_t ps) { return static_cast<std::uint64_t>(std::llround(w.lambda * double(ps))); };
    literal = 1000 + scaled(c.literal);
    for (const Form form : {Form::near, Form::middle, Form::far})
      for (unsigned n = min_length; n <= max_length; ++n)
        decoding_[index(form)][n] = scaled(reference_cost(c, form, n));
  }
  static constexpr std::uint64_t flag_byte = 1000;
  std::uint64_t literal;
  // A reference that the format holds.
  std::uint64_t reference(unsigned gap, unsigned length) const {
    const Form form = form_of(gap, length);
    return 1000 * form_size[form] + decoding_[index(form)][length];
  }

 private:
  static constexpr std::size_t index(Form form) { return static_cast<std::size_t>(form); }
  std::uint64_t decoding_[3][max_length + 1] = {};
};

// For one position: for each length n, the weight of the cheapest form that
// holds it (0: none) and a distance that gives it.
struct Choices {
  std::uint64_t weight[max_length + 1];
  std::uint16_t distance[max_length + 1];
  unsigned longest;

  // The nearest distance that holds each length has the smallest gap, so the
  // shortest form, which is also the cheapest to decode: one walk outwards
  // over the sources, recording where the longest match so far grows.
  void gather(const MatchRuns& runs, const Weights& weights) {
    longest = 0;
    const std::size_t p = runs.position();
    const std::span<const std::uint32_t> sources = runs.sources();
    unsigned best = min_length - 1;
    for (auto q = sources.rbegin(); q != sources.rend() && best < max_length; ++q) {
      const std::size_t d = p - *q;
      const unsigned len = runs.longest(d);
      for (; best < len; ++best) {
        const unsigned n = best + 1;
        const auto gap = static_cast<unsigned>(d - n);
        weight[n] = backref_size(gap, n) ? weights.reference(gap, n) : 0;
        distance[n] = static_cast<std::uint16_t>(d);
        if (weight[n]) longest = n;
      }
    }
  }
};

}  // namespace

std::vector<Token> optimal_parse(std::span<const std::uint8_t> image, const ParseWeights& parse_weights) {
  const Weights weights(parse_weights);
  const std::size_t n = image.size();
  constexpr unsigned states = tokens_per_group;
  // cost[p][r]: least combined cost of image[p..] when r tokens of the current
  // group are already written (r == 0: the next token opens a group).
  std::vector<std::uint64_t> cost((n + 1) * states, 0);
  std::vector<Token> pick(n * states);
  MatchRuns runs(image);
  Choices choices;
  for (std::size_t p = n; p-- > 0;) {
    runs.advance(p);
    choices.gather(runs, weights);
    const std::uint64_t* after = &cost[(p + 1) * states];
    for (unsigned r = 0; r < states; ++r) {
      const unsigned next = (r + 1) % states;
      std::uint64_t best = weights.literal + after[next];
      Token token{1, 0};
      for (unsigned len = min_length; len <= choices.longest; ++len) {
        if (!choices.weight[len]) continue;
        const std::uint64_t c = choices.weight[len] + cost[(p + len) * states + next];
        if (c < best) {
          best = c;
          token = {static_cast<std::uint16_t>(len), static_cast<std::uint16_t>(choices.distance[len] - len)};
        }
      }
      cost[p * states + r] = best + (r == 0 ? weights.flag_byte : 0);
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
  const Occurrences occurrences(image);
  std::vector<Token> parse;
  for (std::size_t p = 0; p < n;) {
    unsigned best_len = 0, best_gap = 0, best_size = 0;
    // Nearest first; a distance whose first byte differs holds no match.
    const std::span<const std::uint32_t> sources =
        occurrences.within(image[p], p > max_distance ? p - max_distance : 0, p >= min_length ? p - min_length + 1 : 0);
    for (auto q = sources.rbegin(); q != sources.rend(); ++q) {
      const std::size_t d = p - *q;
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

std::uint64_t combined_cost(std::span<const Token> parse, const ParseWeights& parse_weights) {
  const Weights weights(parse_weights);
  std::uint64_t c = weights.flag_byte * ((parse.size() + tokens_per_group - 1) / tokens_per_group);
  for (const Token& t : parse) c += t.length == 1 ? weights.literal : weights.reference(t.gap, t.length);
  return c;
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
