// Decoding each module's constant table, in output bytes per second, beside
// zlib inflating the same image (raw deflate at level 9, no checksum: the
// table has none either), LZ4's safe decoder on the same image compressed at
// its highest level, and a plain copy of the image; and both decoders warm
// with two blocks alternating, the table's and a second one of the same kind
// (its image reversed: other tokens, the same statistics), so that the
// branch predictor cannot learn one block by heart; and the trade-off, the
// asset table's image and its reversal parsed at each of a range of lambdas
// and decoded alternating (trade_off_alternating/_assets/<lambda>, with the
// block's size and tokens as counters). bench/run.py pairs the runs of one
// repetition and prints their ratios.
//
// Cold, the way an import meets the decoder (bench/run.py runs each sample in
// a fresh process):
//   decode_bench --write-blocks DIR       each module's block and LZ4's block
//                                         of the same image, as DIR/<module>.lzss
//                                         and DIR/<module>.lz4, and the asset
//                                         table's block at each lambda of the
//                                         trade-off, DIR/_assets.lambda-<l>.lzss
//   decode_bench --cold lzss|lz4 FILE     one decode of FILE, freshly mapped,
//                                         its input and a faulted-in output
//                                         flushed from the caches; prints the
//                                         nanoseconds and the output size
//
// The prices of the parse's tokens (lzss::DecodeCosts):
//   decode_bench --token-costs            each kind of token's cost fitted over
//                                         random blocks, as JSON (picoseconds)
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "constant_table.h"
#include "lzss_compress.h"
#include "lzss_decode.h"

namespace tarninfra::bench {

extern const ConstantTable& doctrine_table;
extern const ConstantTable& assets_table;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes image_of(const ConstantTable& t) {
  Bytes image(t.output_size);
  if (!lzss::decode(t.block, t.input_size, image.data(), image.size()))
    throw std::runtime_error("the table does not decode");
  return image;
}

Bytes deflate_raw(const Bytes& image) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  Bytes out(deflateBound(&z, image.size()));
  z.next_in = const_cast<Bytes::value_type*>(image.data());
  z.avail_in = static_cast<uInt>(image.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// A second image of the same kind: the same bytes backwards, whose parse has
// other tokens at other places but matches of the same lengths and gaps.
Bytes reversed(const Bytes& image) { return Bytes(image.rbegin(), image.rend()); }

Bytes lz4_compress(const Bytes& image) {
  Bytes packed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(image.size()))));
  const int size = LZ4_compress_HC(reinterpret_cast<const char*>(image.data()), reinterpret_cast<char*>(packed.data()),
                                   static_cast<int>(image.size()), static_cast<int>(packed.size()), LZ4HC_CLEVEL_MAX);
  if (size <= 0) throw std::runtime_error("LZ4_compress_HC");
  packed.resize(static_cast<std::size_t>(size));
  return packed;
}

bool lz4_decode(const Bytes& packed, std::uint8_t* out, std::size_t out_size) {
  return LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()), reinterpret_cast<char*>(out),
                             static_cast<int>(packed.size()), static_cast<int>(out_size)) == static_cast<int>(out_size);
}

bool lzss_decode(const Bytes& block, std::uint8_t* out, std::size_t out_size) {
  return lzss::decode(block.data(), block.size(), out, out_size);
}

void count(benchmark::State& state, const Bytes& image, std::size_t packed, std::size_t images = 1) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size() * images));
  state.counters["image_bytes"] = static_cast<double>(image.size());
  state.counters["packed_bytes"] = static_cast<double>(packed);
}

void decode_table(benchmark::State& state, const ConstantTable* t) {
  const Bytes image = image_of(*t);
  Bytes out(t->output_size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(out.data());
    if (!lzss::decode(t->block, t->input_size, out.data(), out.size())) state.SkipWithError("decode failed");
    benchmark::ClobberMemory();
  }
  if (out != image) state.SkipWithError("decoded image differs");
  count(state, image, t->input_size);
}

void inflate_image(benchmark::State& state, const ConstantTable* t) {
  const Bytes image = image_of(*t);
  Bytes packed = deflate_raw(image);
  Bytes out(image.size());
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) {
    state.SkipWithError("inflateInit2");
    return;
  }
  for (auto _ : state) {
    inflateReset(&z);
    z.next_in = packed.data();
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
    benchmark::ClobberMemory();
  }
  inflateEnd(&z);
  if (out != image) state.SkipWithError("inflated image differs");
  count(state, image, packed.size());
}

void lz4_image(benchmark::State& state, const ConstantTable* t) {
  const Bytes image = image_of(*t);
  const Bytes packed = lz4_compress(image);
  Bytes out(image.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(out.data());
    if (!lz4_decode(packed, out.data(), out.size())) state.SkipWithError("LZ4_decompress_safe failed");
    benchmark::ClobberMemory();
  }
  if (out != image) state.SkipWithError("LZ4's image differs");
  count(state, image, packed.size());
}

// Two blocks of one decoder in turn: the table's image and the reversed one,
// each packed by `pack`, each decoded by `decode` into an output of its own.
template <Bytes (*pack)(const Bytes&), bool (*decode)(const Bytes&, std::uint8_t*, std::size_t)>
void alternating(benchmark::State& state, const ConstantTable* t) {
  const Bytes images[2] = {image_of(*t), reversed(image_of(*t))};
  const Bytes packed[2] = {pack(images[0]), pack(images[1])};
  Bytes out[2] = {Bytes(images[0].size()), Bytes(images[1].size())};
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      benchmark::DoNotOptimize(out[k].data());
      if (!decode(packed[k], out[k].data(), out[k].size())) state.SkipWithError("decode failed");
      benchmark::ClobberMemory();
    }
  }
  if (out[0] != images[0] || out[1] != images[1]) state.SkipWithError("decoded images differ");
  count(state, images[0], packed[0].size() + packed[1].size(), 2);
}

// The build step's block of an image: its optimal parse for the table's
// weights, emitted.
Bytes table_block(const Bytes& image) { return lzss::emit(lzss::optimal_parse(image, lzss::table_weights), image); }

// ---- the trade-off: block size against decoding time ---------------------------

// The weights of decoding time in the trade-off's parses of the asset table,
// in bytes a nanosecond: from the smallest block to far fewer tokens, with the
// table's own among them.
const std::vector<double>& swept_lambdas() {
  static const std::vector<double> lambdas = [] {
    std::vector<double> l = {0, 0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 1, 1.5, 2, 3, 5};
    if (std::find(l.begin(), l.end(), lzss::table_weights.lambda) == l.end()) l.push_back(lzss::table_weights.lambda);
    std::sort(l.begin(), l.end());
    return l;
  }();
  return lambdas;
}

std::string lambda_name(double lambda) {
  char name[32];
  std::snprintf(name, sizeof name, "%g", lambda);
  return name;
}

// One point of the trade-off: the asset table's image and its reversal, each
// parsed for the point's lambda, with the parse's tokens.
struct TradeOff {
  double lambda;
  Bytes images[2], blocks[2];
  std::size_t references = 0, literals = 0;
};

const TradeOff& trade_off(double lambda) {
  static std::map<double, TradeOff> made;
  if (auto it = made.find(lambda); it != made.end()) return it->second;
  TradeOff t{lambda, {image_of(assets_table), reversed(image_of(assets_table))}, {}};
  const lzss::ParseWeights weights{.lambda = lambda, .costs = lzss::measured_decode_costs};
  for (int k = 0; k < 2; ++k) {
    const std::vector<lzss::Token> parse = lzss::optimal_parse(t.images[k], weights);
    t.blocks[k] = lzss::emit(parse, t.images[k]);
    if (k == 0)
      for (const lzss::Token& token : parse) (token.length == 1 ? t.literals : t.references) += 1;
  }
  return made.emplace(lambda, std::move(t)).first->second;
}

// The two blocks of one point of the trade-off in turn, as decode_alternating.
void trade_off_alternating(benchmark::State& state, double lambda) {
  const TradeOff& t = trade_off(lambda);
  Bytes out[2] = {Bytes(t.images[0].size()), Bytes(t.images[1].size())};
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      benchmark::DoNotOptimize(out[k].data());
      if (!lzss_decode(t.blocks[k], out[k].data(), out[k].size())) state.SkipWithError("decode failed");
      benchmark::ClobberMemory();
    }
  }
  if (out[0] != t.images[0] || out[1] != t.images[1]) state.SkipWithError("decoded images differ");
  count(state, t.images[0], t.blocks[0].size() + t.blocks[1].size(), 2);
  state.counters["block_bytes"] = static_cast<double>(t.blocks[0].size());
  state.counters["references"] = static_cast<double>(t.references);
  state.counters["literals"] = static_cast<double>(t.literals);
}

void copy_image(benchmark::State& state, const ConstantTable* t) {
  const Bytes image = image_of(*t);
  Bytes out(image.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(out.data());
    std::memcpy(out.data(), image.data(), image.size());
    benchmark::ClobberMemory();
  }
  count(state, image, image.size());
}

// ---- what each kind of token costs ------------------------------------------

// The counts that DecodeCosts prices, of one parse: literals, references by
// form, copies longer than two moves and their further moves; and a 1 for
// what every decode costs alike.
constexpr int features = 7;
using Counts = std::array<double, features>;
constexpr const char* feature_names[features] = {"literal", "near", "middle", "far", "long_copy", "move", "decode"};

Counts counts_of(const std::vector<lzss::Token>& parse) {
  Counts c{};
  for (const lzss::Token& t : parse) {
    if (t.length == 1) {
      c[0] += 1;
      continue;
    }
    c[1 + static_cast<int>(lzss::form_of(t.gap, t.length))] += 1;
    if (t.length > lzss::copy_slack)
      c[4] += 1, c[5] += (t.length - lzss::copy_slack + lzss::move_width - 1) / lzss::move_width;
  }
  c[6] = 1;
  return c;
}

// A random parse of about `size` bytes of output, its mix of tokens drawn
// anew for each parse: the share of literals, of each form, of long copies.
std::vector<lzss::Token> random_parse(std::mt19937& rng, std::size_t size) {
  std::uniform_real_distribution<double> unit(0, 1);
  const double literals = 0.05 + 0.85 * unit(rng), near = unit(rng), middle = unit(rng), far = unit(rng),
               long_share = 0.3 * unit(rng);
  std::vector<lzss::Token> parse;
  std::size_t at = 0;
  while (at < size) {
    if (at < 1000 || unit(rng) < literals) {
      parse.push_back({1, 0});
      at += 1;
      continue;
    }
    const double form = unit(rng) * (near + middle + far);
    const bool is_long = unit(rng) < long_share;
    unsigned length = is_long ? 35 + rng() % 224 : 3 + rng() % (form < near + middle ? 32 : 30);
    unsigned gap;
    if (form < near)
      gap = rng() % 128;
    else if (form < near + middle && !is_long)
      gap = 128 + rng() % 512;
    else
      gap = 640 + rng() % (16511 - 640);
    if (gap + length > at) gap = static_cast<unsigned>(at - length) % 128;
    parse.push_back({static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(gap)});
    at += length;
  }
  return parse;
}

// The image a parse makes, its literals random bytes.
Bytes image_of_parse(const std::vector<lzss::Token>& parse, std::mt19937& rng) {
  Bytes image;
  for (const lzss::Token& t : parse) {
    if (t.length == 1) {
      image.push_back(static_cast<std::uint8_t>(rng()));
      continue;
    }
    const std::size_t from = image.size() - t.gap - t.length;
    for (unsigned k = 0; k < t.length; ++k) image.push_back(image[from + k]);
  }
  return image;
}

// Least squares: the x that minimises |A x - b|, by the normal equations.
std::array<double, features> least_squares(const std::vector<Counts>& a, const std::vector<double>& b) {
  double m[features][features + 1] = {};
  for (std::size_t r = 0; r < a.size(); ++r)
    for (int i = 0; i < features; ++i) {
      for (int j = 0; j < features; ++j) m[i][j] += a[r][i] * a[r][j];
      m[i][features] += a[r][i] * b[r];
    }
  for (int i = 0; i < features; ++i) {
    int pivot = i;
    for (int k = i + 1; k < features; ++k)
      if (std::fabs(m[k][i]) > std::fabs(m[pivot][i])) pivot = k;
    std::swap(m[i], m[pivot]);
    for (int k = 0; k < features; ++k)
      if (k != i) {
        const double f = m[k][i] / m[i][i];
        for (int j = i; j <= features; ++j) m[k][j] -= f * m[i][j];
      }
  }
  std::array<double, features> x{};
  for (int i = 0; i < features; ++i) x[i] = m[i][features] / m[i][i];
  return x;
}

// One fit: random blocks up to about the asset table's size, decoded in turn,
// each many times, and each kind of token's cost fitted to their median
// times (nanoseconds); with the fit's residual relative to the times.
std::pair<Counts, double> fit_token_costs(std::mt19937& rng) {
  constexpr int blocks = 160, rounds = 15;
  const std::size_t size = assets_table.output_size;
  std::vector<Bytes> packed, images;
  std::vector<Counts> counts;
  std::size_t largest = 0;
  for (int k = 0; k < blocks; ++k) {
    const std::vector<lzss::Token> parse = random_parse(rng, size / 8 + rng() % size);
    images.push_back(image_of_parse(parse, rng));
    packed.push_back(lzss::emit(parse, images.back()));
    counts.push_back(counts_of(parse));
    largest = std::max(largest, images.back().size());
  }
  std::vector<std::vector<double>> ns(blocks);
  Bytes out(largest);
  for (int r = 0; r < rounds; ++r)
    for (int k = 0; k < blocks; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = lzss::decode(packed[k].data(), packed[k].size(), out.data(), images[k].size());
      const auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(out.data());
      if (!ok || !std::equal(images[k].begin(), images[k].end(), out.begin()))
        throw std::runtime_error("a random block does not decode");
      ns[k].push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
  std::vector<double> medians;
  for (auto& v : ns) {
    std::sort(v.begin(), v.end());
    medians.push_back(v[v.size() / 2]);
  }
  const Counts fit = least_squares(counts, medians);
  double residual = 0, total = 0;
  for (int k = 0; k < blocks; ++k) {
    double predicted = 0;
    for (int i = 0; i < features; ++i) predicted += fit[i] * counts[k][i];
    residual += (predicted - medians[k]) * (predicted - medians[k]);
    total += medians[k] * medians[k];
  }
  return {fit, std::sqrt(residual / total)};
}

// Seven fits, each on blocks of its own; prints, for each kind of token, the
// median fit and the lowest and highest, in picoseconds, as JSON.
int token_costs() {
  std::mt19937 rng(29);
  constexpr int fits = 7;
  std::array<std::vector<double>, features + 1> found;
  for (int f = 0; f < fits; ++f) {
    const auto [fit, residual] = fit_token_costs(rng);
    for (int i = 0; i < features; ++i) found[i].push_back(fit[i] * 1000);
    found[features].push_back(residual);
  }
  std::printf("{");
  for (int i = 0; i <= features; ++i) {
    std::vector<double>& v = found[i];
    std::sort(v.begin(), v.end());
    std::printf("%s\"%s\": [%.4g, %.4g, %.4g]", i ? ", " : "", i < features ? feature_names[i] : "relative_residual",
                v[fits / 2], v.front(), v.back());
  }
  std::printf("}\n");
  return 0;
}

// ---- cold: one decode in a fresh process ------------------------------------

const struct {
  const char* name;
  const ConstantTable* table;
} tables[] = {{"doctrine", &doctrine_table}, {"_assets", &assets_table}};

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

// Each module's own block, not the compressor's block of its image: the cold
// row decodes what the artefact carries. Beside them the asset table's block
// at each point of the trade-off, as _assets.lambda-<lambda>.lzss.
void write_blocks(const std::string& dir) {
  for (const auto& t : tables) {
    write_file(dir + "/" + t.name + ".lzss", Bytes(t.table->block, t.table->block + t.table->input_size));
    write_file(dir + "/" + t.name + ".lz4", lz4_compress(image_of(*t.table)));
  }
  for (const double lambda : swept_lambdas())
    write_file(dir + "/_assets.lambda-" + lambda_name(lambda) + ".lzss", trade_off(lambda).blocks[0]);
}

// Evicts [p, p + n) from every cache level, where the processor has an
// instruction for it; elsewhere the fresh mapping alone has to do.
void flush(const void* p, std::size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  for (std::size_t k = 0; k < n; k += 64) _mm_clflush(static_cast<const char*>(p) + k);
  _mm_mfence();
#else
  (void)p, (void)n;
#endif
}

// The output size of a block is that of the module whose block it is, the
// first part of its file's name.
std::size_t output_size_of(std::string_view file) {
  const std::string_view name = file.substr(file.rfind('/') + 1);
  for (const auto& t : tables)
    if (name.starts_with(std::string(t.name) + ".")) return t.table->output_size;
  throw std::runtime_error("not a block that --write-blocks writes: " + std::string(file));
}

int cold(std::string_view decoder, const char* file) {
  const std::size_t out_size = output_size_of(file);
  const int fd = open(file, O_RDONLY);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) < 0) throw std::runtime_error(std::string("cannot open ") + file);
  const auto in_size = static_cast<std::size_t>(st.st_size);
  void* in = mmap(nullptr, in_size, PROT_READ, MAP_PRIVATE, fd, 0);
  void* out = mmap(nullptr, out_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (in == MAP_FAILED || out == MAP_FAILED) throw std::runtime_error("mmap");
  // Pages present, contents out of the caches: what is measured is the
  // decoder, not the kernel's page faults, which both decoders pay alike.
  volatile std::uint8_t sink = 0;
  for (std::size_t k = 0; k < in_size; k += 4096) sink = sink + static_cast<const std::uint8_t*>(in)[k];
  std::memset(out, 0, out_size);
  flush(in, in_size);
  flush(out, out_size);
  const auto* block = static_cast<const std::uint8_t*>(in);
  auto* image = static_cast<std::uint8_t*>(out);
  bool decoded;
  const auto t0 = std::chrono::steady_clock::now();
  if (decoder == "lz4")
    decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(block), reinterpret_cast<char*>(image),
                                  static_cast<int>(in_size), static_cast<int>(out_size)) == static_cast<int>(out_size);
  else
    decoded = lzss::decode(block, in_size, image, out_size);
  const auto t1 = std::chrono::steady_clock::now();
  if (!decoded) throw std::runtime_error(std::string("cannot decode ") + file);
  std::printf("%lld %zu\n", static_cast<long long>(std::chrono::nanoseconds(t1 - t0).count()), out_size);
  return 0;
}

}  // namespace
}  // namespace tarninfra::bench

int main(int argc, char** argv) {
  using namespace tarninfra::bench;
  try {
    if (argc == 3 && std::string_view(argv[1]) == "--write-blocks") {
      write_blocks(argv[2]);
      return 0;
    }
    if (argc == 4 && std::string_view(argv[1]) == "--cold") return cold(argv[2], argv[3]);
    if (argc == 2 && std::string_view(argv[1]) == "--token-costs") return token_costs();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "decode_bench: %s\n", e.what());
    return 1;
  }
  for (const auto& t : tables) {
    benchmark::RegisterBenchmark(std::string("decode/") + t.name, decode_table, t.table);
    benchmark::RegisterBenchmark(std::string("inflate/") + t.name, inflate_image, t.table);
    benchmark::RegisterBenchmark(std::string("lz4/") + t.name, lz4_image, t.table);
    benchmark::RegisterBenchmark(std::string("copy/") + t.name, copy_image, t.table);
    benchmark::RegisterBenchmark(std::string("decode_alternating/") + t.name, alternating<table_block, lzss_decode>,
                                 t.table);
    benchmark::RegisterBenchmark(std::string("lz4_alternating/") + t.name, alternating<lz4_compress, lz4_decode>,
                                 t.table);
  }
  for (const double lambda : swept_lambdas())
    benchmark::RegisterBenchmark("trade_off_alternating/_assets/" + lambda_name(lambda), trade_off_alternating, lambda);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "decode_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
