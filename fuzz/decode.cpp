// An arbitrary block and output size for the constant table's decoder. It must
// stay inside both buffers (the sanitizers watch every access) and agree with
// the plain reading of the format on the verdict and on every byte produced.
//
// Input: the output size in three bytes, least significant first, its top
// byte taken modulo 2 (so up to 128 KiB); then the block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lzss_decode.h"
#include "plain_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t out_size = data[0] | data[1] << 8 | (data[2] & 1u) << 16;
  const std::size_t in_size = size - 3;
  // Buffers of exactly their sizes, so that one byte too far is a finding.
  auto block = std::make_unique<std::uint8_t[]>(in_size);
  std::copy(data + 3, data + size, block.get());
  auto image = std::make_unique_for_overwrite<std::uint8_t[]>(out_size);
  auto expected = std::make_unique_for_overwrite<std::uint8_t[]>(out_size);

  const bool decoded = tarninfra::lzss::decode(block.get(), in_size, image.get(), out_size);
  const auto plain = tarninfra::fuzz::plain_decode(block.get(), in_size, expected.get(), out_size);
  if (decoded != plain.decoded) __builtin_trap();
  if (decoded && !std::equal(image.get(), image.get() + out_size, expected.get())) __builtin_trap();
  return 0;
}
