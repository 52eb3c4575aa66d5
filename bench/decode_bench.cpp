// Decoding each module's constant table, in output bytes per second, beside
// zlib inflating the same image (raw deflate at level 9, no checksum: the
// table has none either), LZ4's safe decoder on the same image compressed at
// its highest level, and a plain copy of the image; and both decoders warm
// with two blocks alternating, the table's and a second one of the same kind
// (its image reversed: other tokens, the same statistics), so that the
// branch predictor cannot learn one block by heart. bench/run.py pairs the runs of
// one repetition and prints their ratios.
//
// Cold, the way an import meets the decoder (bench/run.py runs each sample in
// a fresh process):
//   decode_bench --write-blocks DIR       each module's block and LZ4's block
//                                         of the same image, as DIR/<module>.lzss
//                                         and DIR/<module>.lz4
//   decode_bench --cold lzss|lz4 FILE     one decode of FILE, freshly mapped,
//                                         its input and a faulted-in output
//                                         flushed from the caches; prints the
//                                         nanoseconds and the output size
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

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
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

// The build step's block of an image: its optimal parse, emitted.
Bytes table_block(const Bytes& image) { return lzss::emit(lzss::optimal_parse(image), image); }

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
// row decodes what the artefact carries.
void write_blocks(const std::string& dir) {
  for (const auto& t : tables) {
    write_file(dir + "/" + t.name + ".lzss", Bytes(t.table->block, t.table->block + t.table->input_size));
    write_file(dir + "/" + t.name + ".lz4", lz4_compress(image_of(*t.table)));
  }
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

// The output size of a block is that of the module whose block it is.
std::size_t output_size_of(std::string_view file) {
  for (const auto& t : tables)
    if (file.ends_with(std::string("/") + t.name + ".lzss") || file.ends_with(std::string("/") + t.name + ".lz4"))
      return t.table->output_size;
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
