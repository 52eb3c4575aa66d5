// The seeds of the codec's harnesses that come from a module's table, made
// by the build from the constants as they stand:
//
//   fuzz_seeds --constants FILE [--assets DIR] --name NAME --output DIR
//
// writes DIR/decode/NAME-table (the output size in three bytes, then the
// block: the decode harness's input), DIR/decode/NAME-table-truncated (the
// same, its block cut by one byte) and DIR/roundtrip/NAME-image (the image).
#include <filesystem>
#include <stdexcept>

#include "cli.h"
#include "compress.h"

namespace {

using namespace tarninfra::build;

constexpr char usage[] = "usage: fuzz_seeds --constants FILE [--assets DIR] --name NAME --output DIR";

int run(int argc, char** argv) {
  auto options = parse_options(argc, argv, {"--constants", "--assets", "--name", "--output"}, {}, usage);
  if (options["--constants"].empty() || options["--name"].empty() || options["--output"].empty())
    throw std::runtime_error(usage);
  const Module module = read_module(options["--constants"], options["--assets"]);
  const Table table = build_table(module.constants);
  const std::size_t size = table.order.image.size();
  if (size >= std::size_t{1} << 17) throw std::runtime_error("the decode harness takes images below 128 KiB");
  std::string input{static_cast<char>(size & 0xFF), static_cast<char>(size >> 8 & 0xFF), static_cast<char>(size >> 16)};
  input.append(table.block.begin(), table.block.end());
  const std::filesystem::path out = options["--output"];
  std::filesystem::create_directories(out / "decode");
  std::filesystem::create_directories(out / "roundtrip");
  const std::string name = options["--name"];
  write_if_changed(out / "decode" / (name + "-table"), input);
  write_if_changed(out / "decode" / (name + "-table-truncated"), input.substr(0, input.size() - 1));
  write_if_changed(out / "roundtrip" / (name + "-image"), table.order.image);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return main_of("fuzz_seeds", run, argc, argv); }
