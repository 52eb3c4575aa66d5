// Decoding each module's constant table, in output bytes per second, beside
// zlib inflating the same image (raw deflate at level 9, no checksum: the
// table has none either), LZ4's safe decoder on the same image compressed at
// its highest level, and a plain copy of the image. bench/run.py pairs the
// runs of one repetition and prints their ratios.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "constant_table.h"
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

void count(benchmark::State& state, const Bytes& image, std::size_t packed) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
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
  std::vector<char> packed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(image.size()))));
  const int packed_size =
      LZ4_compress_HC(reinterpret_cast<const char*>(image.data()), packed.data(), static_cast<int>(image.size()),
                      static_cast<int>(packed.size()), LZ4HC_CLEVEL_MAX);
  if (packed_size <= 0) {
    state.SkipWithError("LZ4_compress_HC");
    return;
  }
  Bytes out(image.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(out.data());
    if (LZ4_decompress_safe(packed.data(), reinterpret_cast<char*>(out.data()), packed_size,
                            static_cast<int>(out.size())) != static_cast<int>(out.size()))
      state.SkipWithError("LZ4_decompress_safe failed");
    benchmark::ClobberMemory();
  }
  if (out != image) state.SkipWithError("LZ4's image differs");
  count(state, image, static_cast<std::size_t>(packed_size));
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

}  // namespace
}  // namespace tarninfra::bench

int main(int argc, char** argv) {
  using namespace tarninfra::bench;
  const struct {
    const char* name;
    const tarninfra::ConstantTable* table;
  } tables[] = {{"doctrine", &doctrine_table}, {"_assets", &assets_table}};
  for (const auto& t : tables) {
    benchmark::RegisterBenchmark(std::string("decode/") + t.name, decode_table, t.table);
    benchmark::RegisterBenchmark(std::string("inflate/") + t.name, inflate_image, t.table);
    benchmark::RegisterBenchmark(std::string("lz4/") + t.name, lz4_image, t.table);
    benchmark::RegisterBenchmark(std::string("copy/") + t.name, copy_image, t.table);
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
