// Reading a module: its constants file (texts, source lines, location tables
// and the containers the body builds) and, for the asset module, the tree.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "asset_tree.h"
#include "build_step.h"
#include "location_table.h"

namespace tarninfra::build {
namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool symbol_like(const std::string& s) {
  return identifier_like(s) && std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A global's name, such as SOURCE_TIERS: upper case, digits and underscores.
bool global_like(const std::string& s) {
  return identifier_like(s) && std::none_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// "<text>", with \" and \\ its only escapes, from `at` on; `at` is left after it.
std::string quoted(const std::string& line, std::size_t& at, const std::string& origin) {
  if (at >= line.size() || line[at] != '"') fail(origin + ": a text starts with '\"'");
  std::string value;
  for (++at;; ++at) {
    if (at >= line.size()) fail(origin + ": the text has no closing '\"'");
    char c = line[at];
    if (c == '"') break;
    if (c == '\\') {
      // A backslash as the last character yields '\0', which the next test refuses, so the line is
      // not read past its end.
      c = ++at < line.size() ? line[at] : '\0';
      if (c != '"' && c != '\\') fail(origin + ": only \\\" and \\\\ are escapes");
    }
    value.push_back(c);
  }
  ++at;
  return value;
}

// The words of a line, each text one word with its quotes taken off; a ':'
// outside a text is a word of its own, and '#' outside a text ends the line.
struct Word {
  std::string text;
  bool quoted = false;
};
std::vector<Word> words_of(const std::string& line, const std::string& origin) {
  std::vector<Word> words;
  for (std::size_t at = 0; at < line.size();) {
    const char c = line[at];
    if (c == ' ' || c == '\t') {
      ++at;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      words.push_back({quoted(line, at, origin), true});
    } else if (c == ':') {
      words.push_back({":", false});
      ++at;
    } else {
      // c is none of the stop characters here, so end lies beyond at and the loop advances.
      // gold:list gives the three words gold, : and list without any spaces.
      const std::size_t end = line.find_first_of(" \t\":#", at);
      words.push_back({line.substr(at, end - at), false});
      at = end == std::string::npos ? line.size() : end;
    }
  }
  return words;
}

constexpr char container_form[] =
    " (a container opens with <NAME> list|dict, or <symbol> list|dict for one the body keeps to itself; its "
    "items follow indented: <symbol> \"<text>\", or a <symbol> written elsewhere; a dictionary's item is "
    "<key> : <value>, and its value may be 'list at <line>' with the list's items indented under it)";

// Collects one module across calls that must come in the order read_constants, read_assets if
// there is a tree, take. The constants file is handled in a single pass, which is why line symbols
// must be defined before they are used, while references to texts wait in referenced_ until take.
// take moves the module out, so a Reader serves once.
class Reader {
 public:
  void read_constants(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail(path + ": cannot be read");
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string origin = path + ":" + std::to_string(number);
      const std::size_t indent = line.find_first_not_of(" \t");
      // Blank and comment lines are skipped before the indentation test, so an unindented comment
      // between two items leaves their container open.
      if (indent == std::string::npos || line[indent] == '#') continue;
      if (indent > 0) {
        read_item(line, indent, origin);
        continue;
      }
      // An unindented line ends the current container; an indented line after, say, a line
      // definition then finds open_ empty and fails in read_item.
      open_.clear();
      read_definition(line, origin);
    }
  }

  void read_assets(const std::string& root) {
    // The holder was opened by a dict assets line and is still without items, because read_item
    // refuses items for it. The pointer stays valid through the loop below, since add appends to
    // the constants and not to the containers.
    Container* holder = nullptr;
    for (Container& c : out_.containers)
      if (c.symbol == assets_holder_) holder = &c;
    if (!holder) fail(root + ": no container holds the asset tree (write <NAME> dict assets in the constants file)");
    std::size_t n = 0;
    for (const auto& asset : assets::collect(root)) {
      const std::string origin = root + "/" + asset.key;
      // Numbers follow collect's key order, so the first asset is asset_key_0 and asset_payload_0.
      // Adding or removing a document shifts the symbols of those sorted after it.
      const std::string key = "asset_key_" + std::to_string(n), payload = "asset_payload_" + std::to_string(n);
      add(key, asset.key, false, false, Source::asset_tree, origin);
      add(payload, asset.payload, false, false, Source::asset_tree, origin);
      holder->items.push_back({key, payload, {}});
      ++n;
    }
  }

  Module take(std::string sources, bool with_assets) {
    if (!assets_holder_.empty() && !with_assets)
      fail(assets_origin_ + ": '" + assets_holder_ + "' holds the asset tree, but no tree was given (--assets)");
    // References and shapes can be checked only now: an item may name a text written further down,
    // and the asset dictionary gets its items in read_assets, without which check_shape would find
    // it empty.
    check_references();
    for (const Container& c : out_.containers) check_shape(c);
    std::sort(out_.lines.begin(), out_.lines.end(),
              [](const SourceLine& a, const SourceLine& b) { return a.number < b.number; });
    out_.sources = std::move(sources);
    return std::move(out_);
  }

 private:
  void add(const std::string& symbol, std::string value, bool is_bytes, bool name, Source source,
           const std::string& origin) {
    if (!symbol_like(symbol)) fail(origin + ": symbol '" + symbol + "' must be a lower-case C++ identifier");
    if (symbols_.count(symbol)) fail(origin + ": symbol '" + symbol + "' is already defined at " + symbols_[symbol]);
    symbols_[symbol] = origin;
    // The prefix keeps a bytes constant and a text with the same content apart, as "b:x" and
    // "t:x".
    const std::string key = (is_bytes ? "b:" : "t:") + value;
    auto it = index_.find(key);
    if (it == index_.end()) {
      // index_ stores a position, not a pointer, because out_.constants may reallocate as it
      // grows.
      it = index_.emplace(key, out_.constants.size()).first;
      out_.constants.push_back({{}, std::move(value), is_bytes, false, source, origin});
    } else {
      const Constant& first = out_.constants[it->second];
      // Only a repeat within the constants file is an error. A document equal to an earlier one,
      // or to a text of the constants file, adds its symbol to the existing constant, which keeps
      // its first source and origin.
      if (source == Source::constants_file && first.source == Source::constants_file)
        fail(origin + ": this text is already written at " + first.origin + " as '" + first.symbols.front() +
             "' (write each text once, and refer to it there by its symbol)");
    }
    Constant& c = out_.constants[it->second];
    c.symbols.push_back(symbol);
    c.interned = c.interned || name;
  }

  // <symbol> "<text>" | <symbol> name "<text>" | <symbol> line <number> "<statement>"
  // | <symbol> locations ... | <NAME or symbol> list|dict [assets]
  void read_definition(const std::string& line, const std::string& origin) {
    std::istringstream words(line);
    std::string symbol, kind;
    words >> symbol >> std::ws;
    bool name = false;
    // A quote right after the symbol means a plain text; anything else must be a kind word. At the
    // end of the line kind stays empty and falls through to the error below.
    if (words.peek() != '"') {
      words >> kind;
      if (kind == "locations") {
        add(symbol, read_locations(words, origin), true, false, Source::constants_file, origin);
        return;
      }
      if (kind == "line") {
        add_line(symbol, words, origin);
        return;
      }
      if (kind == "list" || kind == "dict") {
        std::string source, rest;
        words >> source >> rest;
        open_container(symbol, kind == "dict", source, origin);
        if (!rest.empty() && rest[0] != '#') fail(origin + ": unexpected '" + rest + "'" + container_form);
        return;
      }
      if (kind != "name")
        fail(origin + ": expected \"text\", name \"text\", line, locations, list or dict, found '" + kind + "'");
      name = true;
      words >> std::ws;
    }
    // The text is cut from the raw line, because >> would split it at its spaces. tellg gives -1
    // when nothing follows name, and the empty rest then makes quoted report the missing '"'.
    const std::streamoff at_text = words.tellg();
    const std::string rest = at_text < 0 ? "" : line.substr(static_cast<std::size_t>(at_text));
    std::size_t at = 0;
    std::string value = quoted(rest, at, origin);
    const std::vector<Word> after = words_of(rest.substr(at), origin);
    if (!after.empty()) fail(origin + ": unexpected '" + after.front().text + "' after the text");
    add(symbol, std::move(value), false, name, Source::constants_file, origin);
  }

  // An upper-case word binds a global: SOURCE_TIERS gives the container the symbol source_tiers
  // and also adds the text SOURCE_TIERS as a name under that symbol. A lower-case word becomes the
  // container's symbol and adds no text.
  void open_container(const std::string& word, bool is_dict, const std::string& source, const std::string& origin) {
    Container c;
    c.is_dict = is_dict;
    c.origin = origin;
    if (global_like(word)) {
      c.symbol = c.global = lower(word);
      add(c.global, word, false, true, Source::constants_file, origin);
    } else if (symbol_like(word)) {
      c.symbol = word;
    } else {
      fail(origin + ": '" + word + "' names no container" + container_form);
    }
    // add has caught only a second global of the same name; two lower-case containers, or one of
    // each form, meet here.
    for (const Container& other : out_.containers)
      if (other.symbol == c.symbol)
        fail(origin + ": container '" + c.symbol + "' is already defined at " + other.origin);
    if (source == "assets") {
      if (!is_dict) fail(origin + ": the asset tree fills a dictionary: " + word + " dict assets");
      if (!assets_holder_.empty()) fail(origin + ": the asset tree is already held by '" + assets_holder_ + "'");
      assets_holder_ = c.symbol;
      assets_origin_ = origin;
    } else if (!source.empty() && source[0] != '#') {
      fail(origin + ": unexpected '" + source + "'" + container_form);
    }
    out_.containers.push_back(std::move(c));
    // The pointer is taken after the push_back, which may move the containers, and holds until the
    // next container is added; read_constants empties open_ before that.
    open_.assign(1, {0, 0, &out_.containers.back()});
  }

  // An item of the container open at this indentation, or of a list nested in it.
  void read_item(const std::string& line, std::size_t indent, const std::string& origin) {
    while (open_.size() > 1 && indent <= open_.back().parent_indent) open_.pop_back();
    if (open_.empty()) fail(origin + ": an indented line belongs to no container" + container_form);
    // The first item sets the indentation that the rest must match; 0 can mean unset because an
    // item is indented by at least 1.
    if (open_.back().indent == 0) open_.back().indent = indent;
    if (indent != open_.back().indent) fail(origin + ": this item is indented unlike its container's others");
    Container& into = *open_.back().container;
    if (into.symbol == assets_holder_) fail(origin + ": '" + into.symbol + "' takes its items from the asset tree");
    const std::vector<Word> words = words_of(line, origin);
    std::size_t at = 0;
    Item item;
    // The first symbol is read as the item's value and moved to the key once the container proves
    // to be a dictionary.
    item.value = item_symbol(words, at, origin);
    if (into.is_dict) {
      if (at >= words.size() || words[at].text != ":" || words[at].quoted)
        fail(origin + ": a dictionary's item is <key> : <value>" + container_form);
      item.key = std::move(item.value);
      item.value.clear();
      ++at;
      // The bare word list is taken as the keyword, so a text with the symbol list cannot be a
      // dictionary's value. For gold : list at built_40, at is 2 here, the line symbol is word 4,
      // and at ends at 5, the word count.
      if (at < words.size() && !words[at].quoted && words[at].text == "list") {
        if (at + 2 >= words.size() || words[at + 1].text != "at")
          fail(origin + ": a nested list says where it is built: list at <line>" + container_form);
        Container nested;
        // Inside source_tiers the key gold names its list source_tiers_gold. is_dict keeps its
        // default false, so nesting stops at one level: only a dictionary's value can open a list.
        nested.symbol = into.symbol + "_" + item.key;
        nested.line = words[at + 2].text;
        nested.origin = origin;
        if (line_number(nested.line) < 0) fail(origin + ": '" + nested.line + "' is not a line defined above");
        at += 3;
        item.nested.push_back(std::move(nested));
      } else {
        item.value = item_symbol(words, at, origin);
      }
    }
    if (at < words.size()) fail(origin + ": unexpected '" + words[at].text + "'" + container_form);
    into.items.push_back(std::move(item));
    // The pointer is taken from the stored item, since the local ones have been moved from. The
    // next item of the outer dictionary may reallocate items, but the indentation loop has popped
    // this entry by then.
    if (!into.items.back().nested.empty()) open_.push_back({indent, 0, &into.items.back().nested.back()});
  }

  // <symbol>, <symbol> "<text>" or <symbol> name "<text>" at `at`: the symbol,
  // the text defined when given.
  std::string item_symbol(const std::vector<Word>& words, std::size_t& at, const std::string& origin) {
    if (at >= words.size() || words[at].quoted || words[at].text == ":")
      fail(origin + ": an item starts with its symbol" + container_form);
    const std::string symbol = words[at++].text;
    bool name = false;
    if (at < words.size() && !words[at].quoted && words[at].text == "name") name = true, ++at;
    if (at < words.size() && words[at].quoted) {
      add(symbol, words[at++].text, false, name, Source::constants_file, origin);
    } else if (name) {
      fail(origin + ": 'name' comes before the text it marks");
    } else {
      // The symbol may be written further down, so it is kept with its origin and resolved by
      // check_references.
      referenced_.emplace_back(symbol, origin);
    }
    return symbol;
  }

  // Every symbol an item refers to is a text written somewhere in the file.
  void check_references() const {
    for (const auto& [symbol, origin] : referenced_) {
      bool found = false;
      for (const Constant& c : out_.constants)
        if (std::find(c.symbols.begin(), c.symbols.end(), symbol) != c.symbols.end()) {
          if (c.is_bytes) fail(origin + ": '" + symbol + "' is a bytes constant; a container holds texts");
          found = true;
        }
      if (!found) fail(origin + ": '" + symbol + "' is no text of the module (write it as " + symbol + " \"<text>\")");
    }
  }

  // What the body's row tables can hold: items, and in a dictionary either
  // texts or lists as its values.
  static void check_shape(const Container& c) {
    if (c.items.empty()) fail(c.origin + ": container '" + c.symbol + "' holds no items");
    // Either no item or every item may hold a list; one list among three items fails. In a list
    // container the count is 0.
    const auto lists = std::count_if(c.items.begin(), c.items.end(), [](const Item& i) { return !i.nested.empty(); });
    if (lists != 0 && lists != static_cast<std::ptrdiff_t>(c.items.size()))
      fail(c.origin + ": the values of '" + c.symbol + "' are all texts or all lists");
    for (const Item& item : c.items)
      for (const Container& nested : item.nested) check_shape(nested);
  }

  // <symbol> line <number> "<statement>": the number is written here only.
  void add_line(const std::string& symbol, std::istringstream& words, const std::string& origin) {
    if (!symbol_like(symbol)) fail(origin + ": line '" + symbol + "' must be a lower-case C++ identifier");
    int number = 0;
    if (!(words >> number) || number < 1) fail(origin + ": a line is <symbol> line <number> \"<statement>\"");
    words >> std::ws;
    std::string rest;
    std::getline(words, rest);
    std::size_t at = 0;
    std::string statement = quoted(rest, at, origin);
    for (const SourceLine& l : out_.lines) {
      if (l.symbol == symbol) fail(origin + ": line '" + symbol + "' is already defined");
      if (l.number == number)
        fail(origin + ": line " + std::to_string(number) + " is already '" + l.symbol + "' (one name per line)");
    }
    out_.lines.push_back({symbol, number, std::move(statement)});
  }

  // The number of a line already defined, by its symbol; -1 if none.
  int line_number(const std::string& symbol) const {
    for (const SourceLine& l : out_.lines)
      if (l.symbol == symbol) return l.number;
    return -1;
  }

  // <symbol> locations <first line> <line>:<column>-<end column>..., lines by symbol.
  std::string read_locations(std::istringstream& words, const std::string& origin) const {
    auto number = [&](const std::string& symbol) {
      const int n = line_number(symbol);
      if (n < 0) fail(origin + ": '" + symbol + "' is not a line defined above");
      return n;
    };
    std::string first;
    if (!(words >> first)) fail(origin + ": locations start with the code's first line");
    const int first_line = number(first);
    std::vector<locations::Position> positions;
    std::string item;
    while (words >> item) {
      locations::Position p{};
      const std::size_t colon = item.find(':');
      std::istringstream columns(colon == std::string::npos ? "" : item.substr(colon + 1));
      char dash = 0;
      // After end_column the column stream must be used up, so 4-9 passes while 4-9x stops before
      // the x and fails.
      if (colon == std::string::npos || !(columns >> p.column >> dash >> p.end_column) || dash != '-' || !columns.eof())
        fail(origin + ": a location is LINE:COLUMN-END_COLUMN, found '" + item + "'");
      p.line = number(item.substr(0, colon));
      positions.push_back(p);
    }
    const auto table = locations::encode(first_line, positions);
    return std::string(table.begin(), table.end());
  }

  struct Open {
    // A line indented no deeper than this ends the nested list: with keys at 2 and list items at
    // 4, a line at 2 closes the list and returns to the dictionary.
    std::size_t parent_indent;  // of the item whose value it is; 0 for a container of its own
    std::size_t indent;         // of its items; 0 until the first is read
    Container* container;
  };

  Module out_;
  std::map<std::string, std::size_t> index_;
  std::map<std::string, std::string> symbols_;
  std::vector<std::pair<std::string, std::string>> referenced_;  // symbol, origin
  std::vector<Open> open_;  // the container whose items are being read, innermost last
  std::string assets_holder_, assets_origin_;
};

}  // namespace

bool identifier_like(const std::string& s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Module read_module(const std::string& constants_file, const std::string& assets_dir) {
  Reader reader;
  reader.read_constants(constants_file);
  if (!assets_dir.empty()) reader.read_assets(assets_dir);
  return reader.take(constants_file + (assets_dir.empty() ? "" : " and " + assets_dir + "/"), !assets_dir.empty());
}

Ordered table_order(std::vector<Constant> constants) {
  // Identifier-like texts become interned here even without the name mark: "gold" does, "gold
  // tier" stays plain. Bytes constants are never interned, even if their bytes look like an
  // identifier.
  for (Constant& c : constants) c.interned = !c.is_bytes && (c.interned || identifier_like(c.value));
  auto rank = [](const Constant& c) { return c.is_bytes ? 2 : c.interned ? 1 : 0; };
  std::stable_sort(constants.begin(), constants.end(), [&](const Constant& a, const Constant& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    // Calling all bytes constants equal lets the stable sort keep the order they were written in.
    if (a.is_bytes) return false;
    // Comparing as unsigned char puts UTF-8 in code-point order; where char is signed, a byte such
    // as C3 would be negative and sort before 'a'.
    return std::lexicographical_compare(
        a.value.begin(), a.value.end(), b.value.begin(), b.value.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
  // Plain texts have rank 0 and come first, so this count is also the index of the first constant
  // that is not plain.
  const auto plain = std::count_if(constants.begin(), constants.end(), [&](const Constant& c) { return rank(c) == 0; });
  return {std::move(constants), static_cast<std::size_t>(plain)};
}

// The pointers refer into the caller's vector and hold only while it lives and is not changed; a
// constant with two symbols appears under both.
std::map<std::string, const Constant*> by_symbol(const std::vector<Constant>& constants) {
  std::map<std::string, const Constant*> found;
  for (const Constant& c : constants)
    for (const std::string& symbol : c.symbols) found[symbol] = &c;
  return found;
}

void write_if_changed(const std::string& path, const std::string& text) {
  {
    std::ifstream existing(path, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
    // Returning here leaves the file's modification time as it was. An absent file leaves existing
    // in a failed state, so even an empty text is then written.
    if (existing && before == text) return;
  }
  // A build that stops half-way leaves the old file whole, never a truncated
  // one that is newer than its inputs.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the test brings buffered write errors to light; after the << alone a full
    // disk could go unnoticed.
    out.close();
    if (!out) fail(temporary + ": cannot be written");
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    fail(path + ": cannot be replaced");
  }
}

std::map<std::string, std::string> parse_options(int argc, char** argv, const std::vector<std::string>& options,
                                                 const std::vector<std::string>& flags, const std::string& usage) {
  std::map<std::string, std::string> found;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
      found[arg] = "1";
    } else if (std::find(options.begin(), options.end(), arg) != options.end()) {
      if (i + 1 >= argc) fail(arg + " needs a value\n" + usage);
      // The next argument is taken as it stands, even when it looks like an option, and a repeated
      // option keeps its last value. Keys keep the spelling given in the lists, dashes included.
      found[arg] = argv[++i];
    } else {
      fail(usage);
    }
  }
  return found;
}

int main_of(const char* name, int (*tool)(int, char**), int argc, char** argv) {
  // Errors raised through fail arrive here as std::runtime_error and become exit status 1; an
  // exception not derived from std::exception passes through.
  try {
    return tool(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace tarninfra::build
