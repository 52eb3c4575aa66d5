// The build step's parts, shared by tablegen and the tools beside it: a
// module read from its constants file (and the asset tree), its constants in
// table order with the block that carries them, and the generated header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarninfra::build {

// Where a text was written: in the constants file, where each text is written
// once, or in the asset tree, whose documents may well share a text.
enum class Source { constants_file, asset_tree };

struct Constant {
  std::vector<std::string> symbols;  // every name the code uses for it
  std::string value;
  bool is_bytes = false;
  bool interned = false;  // a name: marked so, or (once in table order) identifier-like
  Source source = Source::constants_file;
  std::string origin;  // file:line, for messages
};

// A source line that traceback entries report, and the statement it stands for.
struct SourceLine {
  std::string symbol;
  int number;
  std::string statement;
};

// A list or dictionary that the body builds, its items by symbol, in order.
struct Container;
struct Item {
  std::string key;                // a dictionary's key; empty in a list
  std::string value;              // a text's symbol; empty when `nested` holds the value
  std::vector<Container> nested;  // none, or the list that is this key's value
};
struct Container {
  bool is_dict = false;
  std::string symbol;  // its row table's name
  std::string global;  // the symbol of the global's name, when the body binds it as one
  std::string line;    // a nested list: the line at which it is built
  std::vector<Item> items;
  std::string origin;
};

struct Module {
  std::string sources;                // what it was read from, for banners
  std::vector<Constant> constants;    // in the order written
  std::vector<SourceLine> lines;      // ascending by number
  std::vector<Container> containers;  // in body order
};

// The module of `constants_file` and, unless `assets_dir` is empty, of the
// documents under it. Throws std::runtime_error with a message that names the
// file and line at fault and says how to write it.
Module read_module(const std::string& constants_file, const std::string& assets_dir);

// Constants in table order: plain texts, then interned texts, each ascending
// by code point, then bytes constants in the order written.
struct Ordered {
  std::vector<Constant> constants;
  std::size_t plain_count;
};
Ordered table_order(std::vector<Constant> constants);

// A module's stored table: the constants in order, their image, its block
// and the length fields.
struct Table {
  Ordered order;
  std::string image;
  std::vector<std::uint8_t> block;
  std::vector<std::size_t> text_lengths, bytes_lengths;
};

Table build_table(std::vector<Constant> constants);

// The optimal parse of `image` under the table's weights (lzss::table_weights),
// emitted, and checked to decode back to it.
std::vector<std::uint8_t> compress(const std::string& image);

// The generated header of `module` with `table`, everything in `name_space`;
// `tool` names what generated it.
std::string header_text(const Module& module, const Table& table, const std::string& name_space,
                        const std::string& tool);

// Each constant by every symbol it has.
std::map<std::string, const Constant*> by_symbol(const std::vector<Constant>& constants);

bool identifier_like(const std::string& s);

// Replaces `path` only when `text` differs from what it holds, through a
// temporary file beside it.
void write_if_changed(const std::string& path, const std::string& text);

// The common options of the tools: --constants FILE [--assets DIR] and the
// tool's own, each taking a value (flags maps a flag without one to "1").
// Throws with `usage` on an unknown option or a missing value.
std::map<std::string, std::string> parse_options(int argc, char** argv, const std::vector<std::string>& options,
                                                 const std::vector<std::string>& flags, const std::string& usage);

// Runs `tool` (the tool's whole work) and reports a failure as `name: message`.
int main_of(const char* name, int (*tool)(int, char**), int argc, char** argv);

}  // namespace tarninfra::build
