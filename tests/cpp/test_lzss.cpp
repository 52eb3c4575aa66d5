// The token format, the decoder and the compressor, checked against each
// other and against a plain exhaustive search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "constant_table.h"
#include "lzss_compress.h"
#include "lzss_decode.h"
#include "lzss_format.h"
#include "lzss_pieces.h"

namespace lzss = tarninfra::lzss;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes compress(const Bytes& image) { return lzss::emit(lzss::optimal_parse(image), image); }

// Decodes into a buffer with guard bytes after the image, which must stay as
// they were: the decoder's wide moves may not reach past the image.
bool decodes_to(const Bytes& block, const Bytes& expected) {
  constexpr std::size_t guard = 64;
  Bytes out(expected.size() + guard, 0xA5);
  const bool decoded = lzss::decode(block.data(), block.size(), out.data(), expected.size());
  EXPECT_TRUE(std::all_of(out.end() - guard, out.end(), [](std::uint8_t b) { return b == 0xA5; }))
      << "wrote past an image of " << expected.size() << " bytes";
  out.resize(expected.size());
  return decoded && out == expected;
}

// The image a parse describes, from literal bytes taken in turn from `literals`.
Bytes image_of(const std::vector<lzss::Token>& parse, const Bytes& literals) {
  Bytes image;
  std::size_t next = 0;
  for (const lzss::Token t : parse) {
    if (t.length == 1) {
      image.push_back(literals[next++ % literals.size()]);
      continue;
    }
    const std::size_t from = image.size() - t.gap - t.length;
    for (unsigned k = 0; k < t.length; ++k) image.push_back(image[from + k]);
  }
  return image;
}

// Decodes into pieces of the given lengths, each a buffer of its own with
// guard bytes after it, which must stay as they were; the verdict must be the
// whole image's, and so, on success, must every byte.
bool decodes_in_pieces(const Bytes& block, const Bytes& expected, const std::vector<std::size_t>& lengths) {
  constexpr std::size_t guard = 64;
  Bytes whole(expected.size());
  const bool verdict = lzss::decode(block.data(), block.size(), whole.data(), whole.size());
  std::vector<Bytes> buffers;
  std::vector<lzss::Piece> pieces;
  std::size_t at = 0;
  for (const std::size_t length : lengths) {
    buffers.emplace_back(length + guard, 0xA5);
    pieces.push_back({buffers.back().data(), at});
    at += length;
  }
  EXPECT_EQ(at, expected.size()) << "pieces that do not make the image";
  pieces.push_back({nullptr, at});
  std::vector<std::uint16_t> index(lzss::piece_index_size(at));
  const bool decoded =
      lzss::decode_into_pieces(block.data(), block.size(), pieces.data(), lengths.size(), index.data());
  EXPECT_EQ(decoded, verdict) << "pieces decide otherwise than the whole image";
  Bytes joined;
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    const Bytes& b = buffers[k];
    EXPECT_TRUE(std::all_of(b.end() - guard, b.end(), [](std::uint8_t x) { return x == 0xA5; }))
        << "wrote past piece " << k << " of " << lengths[k] << " bytes, at " << pieces[k].start;
    joined.insert(joined.end(), b.begin(), b.end() - guard);
  }
  return decoded && joined == expected;
}

// Lengths of pieces that make `size`: random, from empty and single bytes to
// runs longer than the copies' reach.
std::vector<std::size_t> random_cuts(std::size_t size, std::mt19937& rng) {
  std::vector<std::size_t> lengths;
  for (std::size_t left = size; left;) {
    const unsigned kind = rng() % 8;
    const std::size_t length = std::min<std::size_t>(left, kind == 0   ? 0
                                                           : kind == 1 ? 1
                                                           : kind < 5  ? rng() % 40
                                                                       : rng() % 4000);
    lengths.push_back(length);
    left -= length;
  }
  return lengths;
}

Bytes round_trip_block(const Bytes& image) {
  Bytes block = compress(image);
  EXPECT_TRUE(decodes_to(block, image)) << "image of " << image.size() << " bytes";
  return block;
}

// One token's part of the combined cost, in thousandths of a byte, from the
// weights' definition: its bytes, and lambda times the picoseconds its form
// and its copy's moves take, rounded; and a flag byte, where it opens a group.
std::uint64_t token_cost(const lzss::ParseWeights& w, std::size_t gap, std::size_t length, bool opens_group) {
  const lzss::DecodeCosts& c = w.costs;
  auto weighed = [&](std::uint64_t bytes, std::uint64_t ps) {
    return 1000 * bytes + std::llround(w.lambda * double(ps));
  };
  std::uint64_t total = opens_group ? 1000 : 0;
  if (length == 1) return total + weighed(1, c.literal);
  const unsigned size = lzss::backref_size(static_cast<unsigned>(gap), static_cast<unsigned>(length));
  std::uint64_t ps = c.reference[gap <= 127 ? lzss::Form::near : size == 2 ? lzss::Form::middle : lzss::Form::far];
  if (length > 32) ps += c.long_copy + c.move * ((length - 17) / 16);
  return total + weighed(size, ps);
}

std::uint64_t cost_of(const std::vector<lzss::Token>& parse, const lzss::ParseWeights& w) {
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < parse.size(); ++k)
    total += token_cost(w, parse[k].gap, parse[k].length, k % lzss::tokens_per_group == 0);
  return total;
}

// The least combined cost over every parse of image, by plain search: at each
// position every literal and every match at every distance, memoised on
// (position, tokens in the current group).
std::uint64_t exhaustive_best(const Bytes& image, const lzss::ParseWeights& w) {
  std::map<std::pair<std::size_t, unsigned>, std::uint64_t> memo;
  std::function<std::uint64_t(std::size_t, unsigned)> best = [&](std::size_t p, unsigned r) -> std::uint64_t {
    if (p == image.size()) return 0;
    if (auto it = memo.find({p, r}); it != memo.end()) return it->second;
    const unsigned next = (r + 1) % lzss::tokens_per_group;
    std::uint64_t result = token_cost(w, 0, 1, r == 0) + best(p + 1, next);
    for (std::size_t d = 1; d <= p; ++d)
      for (std::size_t n = lzss::min_length; n <= d && p + n <= image.size() && n <= lzss::max_length; ++n) {
        if (!std::equal(image.begin() + (p - d), image.begin() + (p - d + n), image.begin() + p)) break;
        if (lzss::backref_size(static_cast<unsigned>(d - n), static_cast<unsigned>(n)))
          result = std::min(result, token_cost(w, d - n, n, r == 0) + best(p + n, next));
      }
    return memo[{p, r}] = result;
  };
  return best(0, 0);
}

}  // namespace

TEST(Format, WorkedForms) {
  struct Case {
    unsigned gap, length;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, 3, {0x00, 0x00}},
      {200, 10, {0xC8, 0x07}},
      {600, 5, {0xD8, 0x62}},
      {5000, 40, {0x88, 0xA6, 0x25}},
  };
  for (const Case& c : cases) {
    std::uint8_t out[3] = {};
    const unsigned size = lzss::write_backref(out, c.gap, c.length);
    EXPECT_EQ(Bytes(out, out + size), c.bytes) << "gap " << c.gap << " length " << c.length;
    EXPECT_EQ(lzss::backref_size(c.gap, c.length), size);
  }
}

TEST(Format, FormBoundaries) {
  struct Case {
    unsigned gap, length, size;
  };
  const Case cases[] = {
      {127, 3, 2},  {127, 258, 2},   {128, 34, 2},  {128, 35, 3}, {639, 34, 2}, {640, 3, 3},
      {639, 35, 3}, {16511, 258, 3}, {16512, 3, 0}, {0, 2, 0},    {0, 259, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(lzss::backref_size(c.gap, c.length), c.size) << c.gap << "/" << c.length;
}

// The reader the decoder uses is the inverse of the writer the emitter uses, for
// every pair the format holds, each in its shortest form.
TEST(Format, ReadingInvertsWritingForEveryPair) {
  unsigned checked = 0;
  for (unsigned gap = 0; gap <= lzss::far_max_gap; ++gap)
    for (unsigned length = lzss::min_length; length <= lzss::max_length; ++length) {
      std::uint8_t bytes[3] = {0, 0, 0xA5};  // a third byte that a two-byte form must not read
      const unsigned size = lzss::write_backref(bytes, gap, length);
      const lzss::Backref read = lzss::read_backref(bytes[0], bytes[1], bytes[2]);
      if (read.gap != gap || read.length != length || read.size != size || size != lzss::backref_size(gap, length)) {
        ADD_FAILURE() << "gap " << gap << " length " << length << ": read " << read.gap << "/" << read.length << " in "
                      << read.size << " bytes, written in " << size;
        return;
      }
      ++checked;
    }
  EXPECT_EQ(checked, (lzss::far_max_gap + 1) * (lzss::max_length - lzss::min_length + 1));
}

TEST(Decode, ThreeLettersThreeTimes) {
  const Bytes block = {0x07, 'a', 'b', 'c', 0x00, 0x00, 0x00, 0x00};
  EXPECT_TRUE(decodes_to(block, bytes_of("abcabcabc")));
  Bytes out(9);
  Bytes longer = block;
  longer.push_back(0);  // input size 9: one byte left over
  EXPECT_FALSE(lzss::decode(longer.data(), longer.size(), out.data(), out.size()));
  EXPECT_EQ(compress(bytes_of("abcabcabc")), block);
}

TEST(Decode, LastGroupEndsWithTheOutput) {
  // Nine literals: the second group holds one token; its other bits are ignored.
  const Bytes block = {0xFF, '1', '2', '3', '4', '5', '6', '7', '8', 0xFF, '9'};
  EXPECT_TRUE(decodes_to(block, bytes_of("123456789")));
}

TEST(Decode, EachFormDecodesToItsCopy) {
  // A distinct prefix, then one back-reference of each form at its boundary gaps.
  Bytes prefix(700);
  for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  struct Case {
    unsigned gap, length;
  };
  for (const Case c : {Case{0, 3}, Case{127, 258}, Case{128, 34}, Case{639, 34}, Case{640, 5}, Case{128, 35}}) {
    Bytes block;
    Bytes expected;
    const std::vector<lzss::Token> parse = [&] {
      std::vector<lzss::Token> t(prefix.size(), lzss::Token{1, 0});
      t.push_back({static_cast<std::uint16_t>(c.length), static_cast<std::uint16_t>(c.gap)});
      return t;
    }();
    expected = prefix;
    const std::size_t from = prefix.size() - c.gap - c.length;
    for (unsigned k = 0; k < c.length; ++k) expected.push_back(expected[from + k]);
    block = lzss::emit(parse, expected);
    EXPECT_EQ(block.size(), lzss::block_size(parse));
    EXPECT_TRUE(decodes_to(block, expected)) << c.gap << "/" << c.length;
  }
}

// Images long enough for the decoder's whole-group path: random parses that
// mix literal runs of every length with references of every form, short and
// long; then the same stream with one reference reaching before the start.
TEST(Decode, LongRandomParsesDecode) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<lzss::Token> parse;
    Bytes image;
    while (image.size() < 30000) {
      const unsigned form = rng() % 4;
      if (form == 0 || image.size() < 1000) {
        for (unsigned k = 1 + rng() % 9; k > 0; --k) {
          parse.push_back({1, 0});
          image.push_back(static_cast<std::uint8_t>(rng()));
        }
        continue;
      }
      const unsigned length = 3 + rng() % (form == 2 ? 32 : rng() % 2 ? 14 : 256);
      const unsigned max_gap = form == 1 ? 127 : form == 2 ? 639 : 16511;
      const unsigned reach = static_cast<unsigned>(std::min<std::size_t>(max_gap, image.size() - length));
      const unsigned gap = rng() % (reach + 1);
      parse.push_back({static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(gap)});
      const std::size_t from = image.size() - gap - length;
      for (unsigned k = 0; k < length; ++k) image.push_back(image[from + k]);
    }
    Bytes block = lzss::emit(parse, image);
    EXPECT_EQ(block.size(), lzss::block_size(parse));
    EXPECT_TRUE(decodes_to(block, image)) << "trial " << trial;
    EXPECT_TRUE(decodes_in_pieces(block, image, random_cuts(image.size(), rng))) << "trial " << trial;
    // The first far reference, moved to reach one byte before the start.
    std::size_t at = 0, p = 0;
    for (std::size_t k = 0; k < parse.size(); ++k) {
      if (k % 8 == 0) ++at;
      const lzss::Token t = parse[k];
      const unsigned size = t.length == 1 ? 1 : lzss::backref_size(t.gap, t.length);
      if (size == 3 && p >= 2000 && p < 16000) {
        const unsigned gap = static_cast<unsigned>(p - t.length + 1);
        lzss::write_backref(block.data() + at, gap, t.length);
        break;
      }
      at += size;
      p += t.length;
    }
    Bytes out(image.size());
    EXPECT_FALSE(lzss::decode(block.data(), block.size(), out.data(), out.size())) << "trial " << trial;
    EXPECT_FALSE(decodes_in_pieces(block, image, random_cuts(image.size(), rng))) << "trial " << trial;
  }
}

// Where the whole-group loop takes the next reference to start: after each
// kind of reference followed by each, told apart by the top bits of their
// first two bytes (a near form with neither, and with b1's for a length of
// 131 or more; a middle form with b0's; a far form with both), then one,
// three or five literals, so that each pair stands at several places in a
// group.
TEST(Decode, EachFormFollowedByEachInWholeGroups) {
  const lzss::Token kinds[] = {{5, 10}, {140, 20}, {20, 300}, {20, 5000}};
  std::mt19937 rng(5);
  Bytes literals(256);
  for (std::uint8_t& b : literals) b = static_cast<std::uint8_t>(rng());
  std::vector<lzss::Token> parse(6000, lzss::Token{1, 0});
  for (int round = 0; round < 3; ++round)
    for (const lzss::Token a : kinds)
      for (const lzss::Token b : kinds) {
        parse.insert(parse.end(), {a, b});
        parse.insert(parse.end(), 1 + 2 * round, lzss::Token{1, 0});
      }
  parse.insert(parse.end(), 3000, lzss::Token{1, 0});
  const Bytes image = image_of(parse, literals);
  const Bytes block = lzss::emit(parse, image);
  EXPECT_TRUE(decodes_to(block, image));
  EXPECT_TRUE(decodes_in_pieces(block, image, {image.size()}));
}

// A piece boundary at every position around a long reference, in its source
// run and in the run it writes, and two boundaries at once; the references
// around it are short and near, so that every fast move ends close to a
// boundary somewhere.
TEST(Decode, PiecesCutAtEveryPositionAroundAReference) {
  Bytes literals(97);
  for (std::size_t k = 0; k < literals.size(); ++k) literals[k] = static_cast<std::uint8_t>(k * 29 + 5);
  std::vector<lzss::Token> parse(300, lzss::Token{1, 0});
  for (int k = 0; k < 40; ++k) parse.push_back({static_cast<std::uint16_t>(3 + k % 5), 7});
  parse.push_back({40, 200});  // the reference: its source starts where the image has about 400 bytes
  for (int k = 0; k < 40; ++k) parse.push_back({static_cast<std::uint16_t>(3 + k % 4), static_cast<std::uint16_t>(k)});
  for (int k = 0; k < 20; ++k) parse.push_back({1, 0});
  const Bytes image = image_of(parse, literals);
  const Bytes block = lzss::emit(parse, image);
  std::size_t target = 0;
  for (std::size_t k = 0; k < 340; ++k) target += parse[k].length;
  const std::size_t source = target - 200 - 40;
  for (const std::size_t around : {source, target}) {
    for (std::size_t cut = around - 24; cut <= around + 64; ++cut) {
      EXPECT_TRUE(decodes_in_pieces(block, image, {cut, image.size() - cut})) << "cut at " << cut;
      EXPECT_TRUE(decodes_in_pieces(block, image, {cut, 0, 1, image.size() - cut - 1})) << "cut at " << cut;
      EXPECT_TRUE(decodes_in_pieces(block, image, {cut - 20, 20, image.size() - cut})) << "cut at " << cut;
    }
  }
}

// A group whose reference leaves too little of the image for the whole-group
// loop's wide moves, with a group and more after it: decoding goes on token
// by token from that reference, in the middle of its group, and must take
// the group's remaining tokens, no more and no fewer; also with the image
// ending at each byte after the long reference.
TEST(Decode, GroupLeftMidwayForTheLastBytes) {
  Bytes literals(251);
  for (std::size_t k = 0; k < literals.size(); ++k) literals[k] = static_cast<std::uint8_t>(k * 13 + 1);
  for (unsigned after = 0; after <= 15; ++after) {
    std::vector<lzss::Token> parse(1008, lzss::Token{1, 0});  // 126 groups of literals
    for (int k = 0; k < 6; ++k) parse.push_back({3, 1000});   // far references: the group's input reaches far
    parse.push_back({258, 0});                                // too long for the room left after it
    for (unsigned k = 0; k < after; ++k) parse.push_back({1, 0});
    const Bytes image = image_of(parse, literals);
    const Bytes block = lzss::emit(parse, image);
    EXPECT_TRUE(decodes_to(block, image)) << after << " literals after the long reference";
  }
}

// The groups that write the most, each ending at every distance from a
// piece's end (the end of the image as the fast loops see it, with the block
// going on): a group of eight literals, one eight-byte move that must not
// pass the end, and a group of eight of the longest references, which the
// loop without a test of the room may take only where all its writes fit;
// then a last group that ends with the image, partial, of literals and
// references.
TEST(Decode, TheWidestGroupsAtEveryDistanceFromAPiecesEnd) {
  Bytes literals(83);
  for (std::size_t k = 0; k < literals.size(); ++k) literals[k] = static_cast<std::uint8_t>(k * 31 + 7);
  const std::vector<lzss::Token> eight_literals(8, lzss::Token{1, 0});
  const std::vector<lzss::Token> eight_longest(8, lzss::Token{lzss::max_length, 0});
  for (const std::vector<lzss::Token>* widest : {&eight_literals, &eight_longest}) {
    std::vector<lzss::Token> parse(264, lzss::Token{1, 0});  // 33 groups, a source for the longest
    parse.insert(parse.end(), widest->begin(), widest->end());
    std::size_t group_end = 0;
    for (const lzss::Token t : parse) group_end += t.length;
    for (int k = 0; k < 24; ++k)
      parse.push_back({static_cast<std::uint16_t>(3 + k % 3), static_cast<std::uint16_t>(k)});
    for (const lzss::Token t : {lzss::Token{1, 0}, lzss::Token{5, 2}, lzss::Token{1, 0}}) parse.push_back(t);
    ASSERT_NE(parse.size() % lzss::tokens_per_group, 0u) << "the last group must be partial";
    const Bytes image = image_of(parse, literals);
    const Bytes block = lzss::emit(parse, image);
    ASSERT_TRUE(decodes_to(block, image));
    for (std::size_t cut = group_end - 8; cut <= group_end + 48; ++cut)
      EXPECT_TRUE(decodes_in_pieces(block, image, {cut, image.size() - cut}))
          << (widest == &eight_literals ? "literals" : "references") << ", cut at " << cut - group_end
          << " from the group's end";
  }
}

// Bytes after a block that the whole-group loop finishes: the image is
// complete there, so the block is rejected, and nothing is written past it.
TEST(Decode, BytesAfterAFinishedImageAreRejected) {
  Bytes image(40);
  for (std::size_t k = 0; k < image.size(); ++k) image[k] = static_cast<std::uint8_t>(k * 7 + 3);
  Bytes block = lzss::emit(std::vector<lzss::Token>(image.size(), lzss::Token{1, 0}), image);
  ASSERT_TRUE(decodes_to(block, image));
  block.insert(block.end(), 40, 0xFF);  // groups of literals, had the image gone on
  EXPECT_FALSE(decodes_to(block, image));
}

// An empty image is made by the empty block alone, into one buffer or into
// no pieces at all.
TEST(Decode, AnEmptyImageTakesOnlyTheEmptyBlock) {
  std::uint8_t sink[1] = {0xA5};
  const Bytes literal = {0x01, 'a'};
  const lzss::Piece end[] = {{nullptr, 0}};
  std::uint16_t index[1];
  EXPECT_TRUE(lzss::decode(nullptr, 0, sink, 0));
  EXPECT_FALSE(lzss::decode(literal.data(), literal.size(), sink, 0));
  EXPECT_TRUE(lzss::decode_into_pieces(nullptr, 0, end, 0, index));
  EXPECT_FALSE(lzss::decode_into_pieces(literal.data(), literal.size(), end, 0, index));
  EXPECT_EQ(sink[0], 0xA5);
}

TEST(Decode, DamagedBlocksAreRejected) {
  const Bytes good = compress(bytes_of("abcabcabc-abcabcabc-abcabcabc"));
  Bytes out(29);
  ASSERT_TRUE(lzss::decode(good.data(), good.size(), out.data(), out.size()));
  struct Case {
    const char* what;
    Bytes block;
    std::size_t out_size;
  };
  const Case cases[] = {
      {"truncated", Bytes(good.begin(), good.end() - 1), 29},
      {"trailing byte",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       29},
      {"reference before the start", {0x00, 0x00, 0x00}, 3},
      {"reference before the start, far", {0x01, 'a', 0x80, 0x80, 0x00}, 4},
      {"reference past the end", {0x07, 'a', 'b', 'c', 0x00, 0x05}, 6},
      {"empty block", {}, 3},
      {"flag byte only", {0xFF}, 1},
      {"far form cut short", {0x07, 'a', 'b', 'c', 0x80, 0x80}, 10},
      {"output too short for the stream", good, 28},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    Bytes sink(c.out_size);
    EXPECT_FALSE(lzss::decode(c.block.data(), c.block.size(), sink.data(), sink.size())) << c.what;
    EXPECT_FALSE(decodes_in_pieces(c.block, Bytes(c.out_size), {c.out_size})) << c.what;
    EXPECT_FALSE(decodes_in_pieces(c.block, Bytes(c.out_size), random_cuts(c.out_size, rng))) << c.what;
  }
}

TEST(Compress, RoundTripsRandomAndRepetitiveImages) {
  std::mt19937 rng(20261222);
  for (std::size_t size : {1u, 2u, 3u, 8u, 9u, 17u, 300u, 5000u, 40000u}) {
    for (unsigned alphabet : {1u, 2u, 4u, 256u}) {
      Bytes image(size);
      for (auto& b : image) b = static_cast<std::uint8_t>(rng() % alphabet);
      round_trip_block(image);
    }
  }
  // Long repeats at distances around each form's reach.
  for (std::size_t distance : {128u, 640u, 16511u, 16600u, 16769u, 16770u}) {
    Bytes image(distance + 300);
    for (std::size_t i = 0; i < distance; ++i) image[i] = static_cast<std::uint8_t>(rng());
    for (std::size_t i = distance; i < image.size(); ++i) image[i] = image[i - distance];
    round_trip_block(image);
  }
}

// The parse is the least combined cost for every weighting: size alone, the
// table's own, and weights that make each kind of token dear in turn (a
// group, a literal, the wide forms, a long copy and its moves), so that the
// cheapest block is a different one for each.
TEST(Compress, OptimalEqualsExhaustiveSearch) {
  const lzss::ParseWeights weightings[] = {
      lzss::size_only,
      lzss::table_weights,
      {.lambda = 1.0, .costs = {.reference = {3000, 3000, 3000}}},
      {.lambda = 0.7, .costs = {.literal = 900, .reference = {100, 100, 100}}},
      {.lambda = 2.5, .costs = {.reference = {200, 1100, 1500}}},
      {.lambda = 0.3, .costs = {.literal = 500, .reference = {1700, 1700, 2900}, .long_copy = 4000, .move = 2300}},
  };
  for (const lzss::ParseWeights& w : weightings) {
    const std::string weighting =
        "lambda " + std::to_string(w.lambda) + ", far " + std::to_string(w.costs.reference.far);
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
      Bytes image(1 + rng() % 40);
      const unsigned alphabet = 1 + rng() % 3;
      for (auto& b : image) b = static_cast<std::uint8_t>('a' + rng() % alphabet);
      const auto parse = lzss::optimal_parse(image, w);
      EXPECT_EQ(cost_of(parse, w), exhaustive_best(image, w))
          << weighting << ": " << std::string(image.begin(), image.end());
      EXPECT_EQ(lzss::combined_cost(parse, w), cost_of(parse, w)) << weighting;
      EXPECT_TRUE(decodes_to(lzss::emit(parse, image), image));
    }
    // Images that reach the middle and far forms and copies longer than two moves.
    for (int trial = 0; trial < 6; ++trial) {
      Bytes image;
      Bytes word(40 + rng() % 60);
      for (auto& b : word) b = static_cast<std::uint8_t>(rng());
      while (image.size() < 900) {
        image.insert(image.end(), word.begin(), word.begin() + (5 + rng() % word.size()) % word.size());
        for (int k = rng() % 200; k > 0; --k) image.push_back(static_cast<std::uint8_t>(rng()));
      }
      const auto parse = lzss::optimal_parse(image, w);
      EXPECT_EQ(cost_of(parse, w), exhaustive_best(image, w)) << weighting << ", trial " << trial;
      EXPECT_TRUE(decodes_to(lzss::emit(parse, image), image));
    }
  }
}

// The parse takes the nearest source of each length, which is the cheapest
// only while no form is cheaper to decode than a nearer one; and a weight of
// decoding time must be a number it can add.
TEST(Compress, WeightsThatTheParseCannotHonourAreRefused) {
  const Bytes image = bytes_of("abcabcabc");
  const lzss::ParseWeights refused[] = {
      {.lambda = 1, .costs = {.reference = {3000, 2000, 3000}}},
      {.lambda = 1, .costs = {.reference = {1000, 3000, 2000}}},
      {.lambda = -0.5},
      {.lambda = std::nan("")},
      {.lambda = INFINITY},
  };
  for (const lzss::ParseWeights& w : refused) {
    EXPECT_THROW(lzss::optimal_parse(image, w), std::invalid_argument) << w.lambda;
    EXPECT_THROW(lzss::combined_cost({}, w), std::invalid_argument) << w.lambda;
  }
  EXPECT_NO_THROW(lzss::optimal_parse(image, {.lambda = 1, .costs = {.reference = {2000, 2000, 2000}}}));
}

TEST(Compress, OptimalIsNeverLargerThanGreedy) {
  // The worked example's eight bytes, and a repeat at the farthest distance the format
  // reaches, which both parses must find.
  const Bytes worked = bytes_of("abcabcabc");
  EXPECT_EQ(lzss::block_size(lzss::greedy_parse(worked)), 8u);
  EXPECT_EQ(lzss::block_size(lzss::optimal_parse(worked)), 8u);
  std::mt19937 far_rng(11);
  Bytes far(lzss::far_max_gap + lzss::max_length);
  for (auto& b : far) b = static_cast<std::uint8_t>(far_rng());
  far.insert(far.end(), far.begin(), far.begin() + lzss::max_length);
  EXPECT_LE(lzss::block_size(lzss::optimal_parse(far)), lzss::block_size(lzss::greedy_parse(far)));
  EXPECT_LT(lzss::block_size(lzss::greedy_parse(far)),
            lzss::block_size(std::vector<lzss::Token>(far.size(), lzss::Token{1, 0})));
  std::mt19937 rng(3);
  for (int trial = 0; trial < 20; ++trial) {
    Bytes image(2000);
    for (auto& b : image) b = static_cast<std::uint8_t>('a' + rng() % (1 + trial % 5));
    EXPECT_LE(lzss::block_size(lzss::optimal_parse(image)), lzss::block_size(lzss::greedy_parse(image)));
    EXPECT_TRUE(decodes_to(lzss::emit(lzss::greedy_parse(image), image), image));
  }
}

// The check that a text the build step recorded as ASCII still is, once a
// damaged block has been decoded into it: one byte of 0x80 or more at every
// position of an eight-byte word and of the tail, for lengths around a word's,
// from starts that are not a word's; the byte after the text is not its own.
TEST(DecodeInPlace, AsciiCheckSeesABadByteAnywhere) {
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t n = 0; n <= 35; ++n) {
      Bytes text(start + n + 1, 'a');
      text.back() = 0xFF;
      const std::uint8_t* at = text.data() + start;
      EXPECT_TRUE(tarninfra::all_ascii(at, n)) << n << " bytes from " << start;
      for (std::size_t bad = 0; bad < n; ++bad) {
        for (const std::uint8_t byte : {0x80, 0xC3, 0xFF}) {
          text[start + bad] = byte;
          EXPECT_FALSE(tarninfra::all_ascii(at, n)) << "byte " << bad << " of " << n << " from " << start;
          text[start + bad] = 0x7F;
          EXPECT_TRUE(tarninfra::all_ascii(at, n)) << "byte " << bad << " of " << n << " from " << start;
        }
      }
    }
  }
}
