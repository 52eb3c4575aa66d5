// The read room: a module as its constants file (and, for the asset module, the
// asset tree) writes it, before anything is ordered, compressed or emitted.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarninfra::build {

// Where a text was written: in the constants file, where each text is written
// once, or in the asset tree, whose documents may well share a text.
enum class Source { constants_file, asset_tree };

// What a definition makes: a text, a text marked as a name, or bytes.
enum class Form { text, name, bytes };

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
  std::string dotted_name;            // its module line's name, such as tarninfra.doctrine; or none
  std::string source_path;            // the file name of its traceback entries, with a dotted name
  std::vector<Constant> constants;    // in the order written
  std::vector<SourceLine> lines;      // ascending by number
  std::vector<Container> containers;  // in body order
};

// The module of `constants_file` and, unless `assets_dir` is empty, of the
// documents under it. Throws std::runtime_error with a message that names the
// file and line at fault and says how to write it.
Module read_module(const std::string& constants_file, const std::string& assets_dir);

// Each constant by every symbol it has.
std::map<std::string, const Constant*> by_symbol(const std::vector<Constant>& constants);

bool identifier_like(const std::string& s);

// Identifiers joined by `separator`, such as a dotted name or a C++ namespace, no part empty.
bool identifiers_joined(const std::string& s, const std::string& separator);

}  // namespace tarninfra::build
