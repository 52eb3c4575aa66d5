// The build step: turns a module's constants file (and, for the asset module,
// the asset tree) into the generated header of its constant table.
//
//   tablegen --constants FILE [--assets DIR] --output HEADER [--namespace NS] [--report JSON]
//
// Everything the header declares lies in namespace NS (tarninfra::generated
// unless given): the table, the positions (enum class Constant), the source
// lines (enum class Line) and the row tables of the body's containers
// (namespace rows). --report writes what the table came to as one JSON
// object: "texts", "plain", "bytes_constants", "image" and "block" (bytes);
// "lambda", the weight of decoding time in the parse that made the block
// (bytes a nanosecond, lzss::table_weights), "size_optimal_block", the
// smallest block the format allows, and "above_size_optimal", how much larger
// the block is (a fraction); and "greedy_block", the block a greedy parse
// would have made.
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "cli.h"
#include "emit.h"
#include "lzss_compress.h"

namespace {

using namespace tarninfra::build;

constexpr char usage[] =
    "usage: tablegen --constants FILE [--assets DIR] --output HEADER [--namespace NS] [--report JSON]";

struct Options {
  std::string constants_file, assets_dir, output, report;
  std::string name_space = "tarninfra::generated";
};

Options parse(int argc, char** argv) {
  auto found = parse_options(argc, argv, {"--constants", "--assets", "--output", "--namespace", "--report"}, {}, usage);
  Options o{found["--constants"], found["--assets"], found["--output"], found["--report"]};
  if (found.count("--namespace")) o.name_space = found["--namespace"];
  if (o.constants_file.empty() || o.output.empty()) throw std::runtime_error(usage);
  if (!identifiers_joined(o.name_space, "::"))
    throw std::runtime_error("--namespace takes a C++ namespace such as tarninfra::generated");
  return o;
}

std::string report_json(const Table& table) {
  namespace lzss = tarninfra::lzss;
  std::size_t texts = 0;
  for (const Constant& c : table.order.constants) texts += !c.is_bytes;
  const std::span<const std::uint8_t> image(reinterpret_cast<const std::uint8_t*>(table.order.image.data()),
                                            table.order.image.size());
  const std::vector<lzss::Token> smallest = lzss::optimal_parse(image, lzss::size_only);
  const std::size_t size_optimal = lzss::block_size(smallest);
  std::ostringstream os;
  os << "{\"texts\": " << texts << ", \"plain\": " << table.order.plain_count
     << ", \"bytes_constants\": " << table.order.constants.size() - texts << ", \"image\": " << table.order.image.size()
     << ", \"block\": " << table.block.size() << ", \"lambda\": " << lzss::table_weights.lambda
     << ", \"size_optimal_block\": " << size_optimal
     << ", \"above_size_optimal\": " << static_cast<double>(table.block.size()) / static_cast<double>(size_optimal) - 1
     << ", \"greedy_block\": " << lzss::block_size(lzss::greedy_parse(image)) << "}\n";
  return os.str();
}

int run(int argc, char** argv) {
  const Options options = parse(argc, argv);
  Module module = read_module(options.constants_file, options.assets_dir);
  const Table table = build_table(module.constants);
  write_if_changed(options.output, header_text(module, table, options.name_space, "tools/tablegen"));
  if (!options.report.empty()) write_if_changed(options.report, report_json(table));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return main_of("tablegen", run, argc, argv); }
