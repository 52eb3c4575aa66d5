// The read room: a module's constants file (texts, its module line, source
// lines, location tables and the containers the body builds) and, for the
// asset module, the asset tree, through one lexer.
#include "read.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <stdexcept>

#include "asset_tree.h"
#include "location_table.h"

namespace tarninfra::build {
namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool symbol_like(const std::string& s) {
  // Digits and underscores count as lower case here, since the test refuses upper-case letters and
  // asks for no lower-case one.
  return identifier_like(s) && std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A global's name, such as SOURCE_TIERS: upper case, digits and underscores.
bool global_like(const std::string& s) {
  // A word without letters, such as _1, passes both this test and symbol_like; open_container asks
  // this one first, so there it counts as a global.
  return identifier_like(s) && std::none_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Where a module's traceback entries say it is: src/ and its dotted name as a path.
std::string source_path(std::string dotted_name) {
  // No file extension is added: a.b becomes src/a/b.
  std::replace(dotted_name.begin(), dotted_name.end(), '.', '/');
  return "src/" + dotted_name;
}

std::string lower(std::string s) {
  // Changes ASCII letters only and does not depend on the locale; other bytes pass through as they
  // are.
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// "<text>", with \" and \\ its only escapes, from `at` on; `at` is left after it.
std::string quoted(const std::string& line, std::size_t& at, const std::string& origin) {
  if (at >= line.size() || line[at] != '"') fail(origin + ": a text starts with '\"'");
  std::string value;
  // The step before the first test skips the opening quote. Spaces, ':' and '#' inside the quotes
  // are plain characters of the value.
  for (++at;; ++at) {
    if (at >= line.size()) fail(origin + ": the text has no closing '\"'");
    char c = line[at];
    if (c == '"') break;
    if (c == '\\') {
      // A backslash at the very end of the line gives '\0', which the next test refuses, so
      // nothing is read past the end.
      c = ++at < line.size() ? line[at] : '\0';
      if (c != '"' && c != '\\') fail(origin + ": only \\\" and \\\\ are escapes");
    }
    value.push_back(c);
  }
  // Past the closing quote, so that the lexer goes on with what follows the text.
  ++at;
  return value;
}

// The one lexer of the constants file: a text is one word without its quotes, ':' a word, '#' ends the line.
struct Word {
  std::string text;
  // Keeps a text such as "list" or ":" from being taken for the keyword or the mark.
  bool quoted = false;
  bool glued = false;  // no space before it, so that a location such as l:0-4 reads as one
};
std::vector<Word> words_of(const std::string& line, const std::string& origin) {
  std::vector<Word> words;
  for (std::size_t at = 0; at < line.size();) {
    const char c = line[at];
    if (c == ' ' || c == '\t') {
      ++at;
      continue;
    }
    // Taken before the word is consumed, while `at` still points to its first character. In l:0-4
    // the words are l, ':' and 0-4, and the last two are glued.
    const bool after_word = at > 0 && line[at - 1] != ' ' && line[at - 1] != '\t';
    // A '#' inside quotes does not get here, because quoted() has consumed it with its text.
    if (c == '#') {
      break;
    } else if (c == '"') {
      words.push_back({.text = quoted(line, at, origin), .quoted = true, .glued = after_word});
    } else if (c == ':') {
      words.push_back({.text = ":", .glued = after_word});
      ++at;
    } else {
      // Stops at a quote, ':' or '#' as well as at a space. With no such character left, `end` is
      // npos and the count is huge, which substr cuts to the rest of the line.
      const std::size_t end = line.find_first_of(" \t\":#", at);
      words.push_back({.text = line.substr(at, end - at), .glued = after_word});
      at = end == std::string::npos ? line.size() : end;
    }
  }
  return words;
}

// Checks the bound itself, so callers may ask about a position past the last word and get false.
bool is(const std::vector<Word>& words, std::size_t at, const char* keyword) {
  return at < words.size() && !words[at].quoted && words[at].text == keyword;
}

// A whole word of decimal digits, or -1.
int number_of(const std::string& word) {
  int n = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), n);
  // from_chars reports overflow and stops early at a stray character, as in 12a; both give -1. It
  // does accept a minus sign, so that is refused apart, or -0 would read as 0.
  return error == std::errc{} && end == word.data() + word.size() && !word.empty() && word[0] != '-' ? n : -1;
}

constexpr char container_form[] =
    " (a container opens with <NAME> list|dict, or <symbol> list|dict for one the body keeps to itself; its "
    "items follow indented: <symbol> \"<text>\", or a <symbol> written elsewhere; a dictionary's item is "
    "<key> : <value>, and its value may be 'list at <line>' with the list's items indented under it)";

// Collects one module in out_ as the files are read. The order of calls matters: read_constants
// first, since it finds the container that holds the assets, then read_assets if there is a tree,
// then take, once, which runs the checks that need the whole module and moves the result out.
class Reader {
 public:
  void read_constants(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail(path + ": cannot be read");
    std::string line;
    // One pass from top to bottom: a source line must be defined before a location or nested list
    // uses it, while an item may refer to a text written further down, because take checks those
    // references at the end.
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string origin = path + ":" + std::to_string(number);
      const std::size_t indent = line.find_first_not_of(" \t");
      // Skipped before open_ is touched, so blank lines and comments may stand between a
      // container's items at any indentation.
      if (indent == std::string::npos || line[indent] == '#') continue;
      if (indent > 0) {
        read_item(line, indent, origin);
        continue;
      }
      // A line without indentation ends the open container. Its pointers must go too, since adding
      // another container may move the ones in out_.containers.
      open_.clear();
      read_definition(line, origin);
    }
  }

  void read_assets(const std::string& root) {
    Container* holder = nullptr;
    // Without a container marked assets, assets_holder_ is empty and matches no container, as
    // their symbols are not empty. The pointer stays valid below because add() grows the
    // constants, not the containers.
    for (Container& c : out_.containers)
      if (c.symbol == assets_holder_) holder = &c;
    if (!holder) fail(root + ": no container holds the asset tree (write <NAME> dict assets in the constants file)");
    std::size_t n = 0;
    for (const auto& asset : assets::collect(root)) {
      const std::string origin = root + "/" + asset.key;
      // Numbered in the order collect returns them: the first asset gets asset_key_0 and
      // asset_payload_0. A constants file that defines one of these symbols itself makes add()
      // fail.
      const std::string key = "asset_key_" + std::to_string(n), payload = "asset_payload_" + std::to_string(n);
      // An asset's text may equal one already known; add() then gives the existing constant a
      // further symbol.
      add(key, asset.key, Form::text, Source::asset_tree, origin);
      add(payload, asset.payload, Form::text, Source::asset_tree, origin);
      // These symbols need no entry in referenced_, as both were defined just above.
      holder->items.push_back({.key = key, .value = payload, .nested = {}});
      ++n;
    }
  }

  Module take(std::string sources, bool with_assets) {
    if (!assets_holder_.empty() && !with_assets)
      fail(assets_origin_ + ": '" + assets_holder_ + "' holds the asset tree, but no tree was given (--assets)");
    // Waits until here because a reference may come before its text in the file.
    check_references();
    // After the assets are in, so the dictionary that holds them has its items by now; a tree that
    // yields no asset fails here as an empty container.
    for (const Container& c : out_.containers) check_shape(c);
    // add_line keeps the numbers unique, so this order is fully determined.
    std::sort(out_.lines.begin(), out_.lines.end(),
              [](const SourceLine& a, const SourceLine& b) { return a.number < b.number; });
    out_.sources = std::move(sources);
    return std::move(out_);
  }

 private:
  // Gives `symbol` to a value, making a new constant only for a value not met before. Texts,
  // container names, location tables and assets all pass through here, which is what keeps symbols
  // unique among them.
  void add(const std::string& symbol, std::string value, Form form, Source source, const std::string& origin) {
    const bool is_bytes = form == Form::bytes;
    if (!symbol_like(symbol)) fail(origin + ": symbol '" + symbol + "' must be a lower-case C++ identifier");
    if (symbols_.count(symbol)) fail(origin + ": symbol '" + symbol + "' is already defined at " + symbols_[symbol]);
    symbols_[symbol] = origin;
    // The prefix keeps a text and a bytes constant with the same content apart. The value is
    // copied into the key here, before it is moved into the constant.
    const std::string key = (is_bytes ? "b:" : "t:") + value;
    auto it = index_.find(key);
    if (it == index_.end()) {
      // Stores a position rather than a pointer, since the vector may move its elements as it
      // grows.
      it = index_.emplace(key, out_.constants.size()).first;
      out_.constants.push_back(
          {.symbols = {}, .value = std::move(value), .is_bytes = is_bytes, .source = source, .origin = origin});
    } else {
      const Constant& first = out_.constants[it->second];
      // Sharing is refused only when both come from the constants file. The module line's name and
      // path count as written there, so repeating either as a text of its own fails too.
      if (source == Source::constants_file && first.source == Source::constants_file)
        fail(origin + ": this text is already written at " + first.origin + " as '" + first.symbols.front() +
             "' (write each text once, and refer to it there by its symbol)");
    }
    Constant& c = out_.constants[it->second];
    c.symbols.push_back(symbol);
    // Once one symbol marks the value as a name, it stays interned, whatever form later symbols
    // use.
    c.interned = c.interned || form == Form::name;
  }

  // <symbol> "<text>" | <symbol> name "<text>" | <symbol> line <number> "<statement>"
  // | <symbol> locations ... | <NAME or symbol> list|dict [assets]
  // | module <dotted name> [name <symbol>] [path <symbol>]
  void read_definition(const std::string& line, const std::string& origin) {
    const std::vector<Word> words = words_of(line, origin);
    // There is a first word: read_constants has skipped blank lines and comment lines.
    if (words.front().quoted) fail(origin + ": a definition starts with its symbol");
    const std::string& symbol = words.front().text;
    std::size_t at = 1;
    Form form = Form::text;
    // With a quoted text after it, module is an ordinary symbol, so that module "x" defines a
    // text.
    if (symbol == "module" && at < words.size() && !words[at].quoted) {
      read_module_line(words, origin);
      return;
    }
    if (at < words.size() && !words[at].quoted) {
      const std::string& kind = words[at++].text;
      if (kind == "locations") {
        add(symbol, read_locations(words, at, origin), Form::bytes, Source::constants_file, origin);
        return;
      }
      if (kind == "line") {
        add_line(symbol, words, at, origin);
        return;
      }
      if (kind == "list" || kind == "dict") {
        // The flag also counts as the number of words it takes: in X dict assets, `at` is 2 and at
        // + assets is 3, the end of the line. Anything beyond that is refused.
        const bool assets = is(words, at, "assets");
        open_container(symbol, kind == "dict", assets, origin);
        if (at + assets < words.size())
          fail(origin + ": unexpected '" + words[at + assets].text + "'" + container_form);
        return;
      }
      if (kind != "name")
        fail(origin + ": expected \"text\", name \"text\", line, locations, list or dict, found '" + kind + "'");
      // Falls through to the text below, which is read alike with or without the keyword.
      form = Form::name;
    }
    if (at >= words.size() || !words[at].quoted) fail(origin + ": a text starts with '\"'");
    std::string value = words[at++].text;
    if (at < words.size()) fail(origin + ": unexpected '" + words[at].text + "' after the text");
    add(symbol, std::move(value), form, Source::constants_file, origin);
  }

  // The module's identity is written here once, so that the frame's names and the body's texts all follow it.
  void read_module_line(const std::vector<Word>& words, const std::string& origin) {
    // words[1] exists and is unquoted; read_definition has checked both.
    const std::string& dotted = words[1].text;
    if (!module_.empty()) fail(origin + ": the module is already named at " + module_);
    // Needs at least one dot and an identifier on each side of it: a.b passes, a and a..b do not.
    if (dotted.find('.') == std::string::npos || !identifiers_joined(dotted, "."))
      fail(origin + ": a module line is module <package>.<name> [name <symbol>] [path <symbol>]");
    module_ = origin;
    out_.dotted_name = dotted;
    out_.source_path = source_path(dotted);
    // The options come in pairs, in either order. Both may be left out; the module then has its
    // name and path but no constants for them. Giving one twice fails in add(), as the same text
    // would be written twice.
    for (std::size_t at = 2; at < words.size(); at += 2) {
      if (at + 1 >= words.size() || words[at + 1].quoted || !(is(words, at, "name") || is(words, at, "path")))
        fail(origin + ": a module line is module <package>.<name> [name <symbol>] [path <symbol>]");
      if (words[at].text == "name")
        add(words[at + 1].text, dotted, Form::name, Source::constants_file, origin);
      else
        add(words[at + 1].text, out_.source_path, Form::text, Source::constants_file, origin);
    }
  }

  void open_container(const std::string& word, bool is_dict, bool assets, const std::string& origin) {
    Container c;
    c.is_dict = is_dict;
    c.origin = origin;
    if (global_like(word)) {
      // A global's own name becomes an interned text of the module: SOURCE_TIERS gets the symbol
      // source_tiers, which the container shares. A container named by a lower-case symbol adds no
      // constant.
      c.symbol = c.global = lower(word);
      add(c.global, word, Form::name, Source::constants_file, origin);
    } else if (symbol_like(word)) {
      c.symbol = word;
    } else {
      fail(origin + ": '" + word + "' names no container" + container_form);
    }
    // add() cannot catch this for containers with a lower-case symbol, as those are not entered in
    // symbols_.
    for (const Container& other : out_.containers)
      if (other.symbol == c.symbol)
        fail(origin + ": container '" + c.symbol + "' is already defined at " + other.origin);
    if (assets) {
      if (!is_dict) fail(origin + ": the asset tree fills a dictionary: " + word + " dict assets");
      // One holder per module, because read_assets fills a single dictionary.
      if (!assets_holder_.empty()) fail(origin + ": the asset tree is already held by '" + assets_holder_ + "'");
      assets_holder_ = c.symbol;
      assets_origin_ = origin;
    }
    out_.containers.push_back(std::move(c));
    // The pointer is taken after push_back, which may move the containers. Both indentations start
    // at 0, and the first item sets the second.
    open_.assign(1, {0, 0, &out_.containers.back()});
  }

  // An item of the container open at this indentation, or of a list nested in it.
  void read_item(const std::string& line, std::size_t indent, const std::string& origin) {
    while (open_.size() > 1 && indent <= open_.back().parent_indent) open_.pop_back();
    // The loop above has closed nested lists that this line is not indented under: with items at 2
    // and a nested list's at 4, a line at 2 pops the list and belongs to the dictionary again. The
    // stack is empty when the last definition was no container.
    if (open_.empty()) fail(origin + ": an indented line belongs to no container" + container_form);
    // Indentation is above 0 for an item, so 0 can stand for not yet known.
    if (open_.back().indent == 0) open_.back().indent = indent;
    if (indent != open_.back().indent) fail(origin + ": this item is indented unlike its container's others");
    Container& into = *open_.back().container;
    if (into.symbol == assets_holder_) fail(origin + ": '" + into.symbol + "' takes its items from the asset tree");
    const std::vector<Word> words = words_of(line, origin);
    std::size_t at = 0;
    Item item;
    // For a dictionary this first symbol is the key, and is moved there below.
    item.value = item_symbol(words, at, origin);
    if (into.is_dict) {
      if (at >= words.size() || words[at].text != ":" || words[at].quoted)
        fail(origin + ": a dictionary's item is <key> : <value>" + container_form);
      item.key = std::move(item.value);
      // A moved-from string has no specified content. With a nested list the value must stay
      // empty.
      item.value.clear();
      ++at;
      if (is(words, at, "list")) {
        if (at + 2 >= words.size() || words[at + 1].text != "at")
          fail(origin + ": a nested list says where it is built: list at <line>" + container_form);
        Container nested;
        // Built from the dictionary and the key: key core in source_tiers gives source_tiers_core.
        nested.symbol = into.symbol + "_" + item.key;
        // Holds the line's symbol, not its number; the number is looked up below only to check
        // that the line is defined.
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
    // Points into the item in its final place, after the move. Adding a later item to the
    // dictionary may move it, but by then the smaller indentation has popped this entry.
    if (!into.items.back().nested.empty()) open_.push_back({indent, 0, &into.items.back().nested.back()});
  }

  // <symbol>, <symbol> "<text>" or <symbol> name "<text>" at `at`: the symbol, its text defined when given.
  std::string item_symbol(const std::vector<Word>& words, std::size_t& at, const std::string& origin) {
    // An unquoted ':' is a word of its own, so a line that lacks its key is caught here.
    if (at >= words.size() || words[at].quoted || words[at].text == ":")
      fail(origin + ": an item starts with its symbol" + container_form);
    const std::string symbol = words[at++].text;
    const bool name = is(words, at, "name");
    // Steps over the keyword if it is there, as true adds 1.
    at += name;
    if (at < words.size() && words[at].quoted) {
      add(symbol, words[at++].text, name ? Form::name : Form::text, Source::constants_file, origin);
    } else if (name) {
      fail(origin + ": 'name' comes before the text it marks");
    } else {
      // Kept with its origin, so that check_references can name the line of an unknown symbol.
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
          // Location tables have symbols as well, so finding the symbol is not enough.
          if (c.is_bytes) fail(origin + ": '" + symbol + "' is a bytes constant; a container holds texts");
          found = true;
        }
      if (!found) fail(origin + ": '" + symbol + "' is no text of the module (write it as " + symbol + " \"<text>\")");
    }
  }

  // The body's row tables hold items, and a dictionary's values are either all texts or all lists.
  static void check_shape(const Container& c) {
    // Also catches a nested list with nothing indented under it, through the recursion below.
    if (c.items.empty()) fail(c.origin + ": container '" + c.symbol + "' holds no items");
    // 0 for a list, whose items have no nested lists; a dictionary must reach 0 or its full count.
    // With three items, two of them lists, it fails.
    const auto lists = std::count_if(c.items.begin(), c.items.end(), [](const Item& i) { return !i.nested.empty(); });
    if (lists != 0 && lists != static_cast<std::ptrdiff_t>(c.items.size()))
      fail(c.origin + ": the values of '" + c.symbol + "' are all texts or all lists");
    for (const Item& item : c.items)
      for (const Container& nested : item.nested) check_shape(nested);
  }

  // <symbol> line <number> "<statement>": the number is written here only.
  void add_line(const std::string& symbol, const std::vector<Word>& words, std::size_t at, const std::string& origin) {
    // Line symbols are kept in out_.lines and not in symbols_, so a line and a text may have the
    // same symbol.
    if (!symbol_like(symbol)) fail(origin + ": line '" + symbol + "' must be a lower-case C++ identifier");
    // A missing, quoted or malformed number becomes -1 and fails the next test together with 0.
    const int number = at < words.size() && !words[at].quoted ? number_of(words[at].text) : -1;
    if (number < 1) fail(origin + ": a line is <symbol> line <number> \"<statement>\"");
    if (++at >= words.size() || !words[at].quoted) fail(origin + ": a text starts with '\"'");
    std::string statement = words[at++].text;
    if (at < words.size()) fail(origin + ": unexpected '" + words[at].text + "' after the text");
    // Neither a symbol nor a number may come twice: the first would make line_number ambiguous,
    // the second would give one line two names.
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
    // Cannot be mistaken for a line, as add_line accepts numbers from 1 on.
    return -1;
  }

  // <symbol> locations <first line> <line>:<column>-<end column>..., lines by symbol.
  std::string read_locations(const std::vector<Word>& words, std::size_t at, const std::string& origin) const {
    // Turns a line's symbol into its number or fails, so locations cannot hold bare line numbers.
    auto number = [&](const std::string& symbol) {
      const int n = line_number(symbol);
      if (n < 0) fail(origin + ": '" + symbol + "' is not a line defined above");
      return n;
    };
    if (at >= words.size() || words[at].quoted) fail(origin + ": locations start with the code's first line");
    const int first_line = number(words[at++].text);
    std::vector<locations::Position> positions;
    while (at < words.size()) {
      // A location is the words glued together from here, as it is written.
      std::string item = words[at++].text;
      while (at < words.size() && words[at].glued) item += words[at++].text;
      // The dash is sought from the colon on. In l:0-4 the colon is at 1 and the dash at 3, so the
      // column is the one character 0 and the end column 4. Without a colon, the search for the
      // dash starts at npos and finds none either.
      const std::size_t colon = item.find(':'), dash = item.find('-', colon);
      locations::Position p{};
      p.column = colon == std::string::npos ? -1 : number_of(item.substr(colon + 1, dash - colon - 1));
      p.end_column = dash == std::string::npos ? -1 : number_of(item.substr(dash + 1));
      if (p.column < 0 || p.end_column < 0)
        fail(origin + ": a location is LINE:COLUMN-END_COLUMN, found '" + item + "'");
      // Looked up after the columns have passed, when the colon is known to exist.
      p.line = number(item.substr(0, colon));
      positions.push_back(p);
    }
    const auto table = locations::encode(first_line, positions);
    // Copied as a range, so zero bytes in the table are kept.
    return std::string(table.begin(), table.end());
  }

  // One level of the containers being read. read_item compares a line's indentation with both
  // numbers: the first tells whether this level has ended, the second whether the item lines up
  // with its siblings.
  struct Open {
    std::size_t parent_indent;  // of the item whose value it is; 0 for a container of its own
    std::size_t indent;         // of its items; 0 until the first is read
    Container* container;
  };

  Module out_;
  // From "t:" or "b:" and the value to the constant's position in out_.constants.
  std::map<std::string, std::size_t> index_;
  // From each symbol to where it was defined, for the message when it comes again.
  std::map<std::string, std::string> symbols_;
  std::vector<std::pair<std::string, std::string>> referenced_;  // symbol, origin
  std::vector<Open> open_;  // the container whose items are being read, innermost last
  // The symbol of the container marked assets and where it was opened; both empty if there is
  // none.
  std::string assets_holder_, assets_origin_;
  std::string module_;  // where the module line stands, once read
};

}  // namespace

bool identifier_like(const std::string& s) {
  // Tested before s[0] is used further; a digit may stand anywhere but first.
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool identifiers_joined(const std::string& s, const std::string& separator) {
  std::size_t start = 0;
  // Each part before a separator is tested as it is found, so a leading or doubled separator fails
  // on an empty part.
  for (std::size_t sep; (sep = s.find(separator, start)) != std::string::npos; start = sep + separator.size())
    if (!identifier_like(s.substr(start, sep - start))) return false;
  // The last part, or the whole string if it has no separator; a trailing separator leaves it
  // empty and fails.
  return identifier_like(s.substr(start));
}

Module read_module(const std::string& constants_file, const std::string& assets_dir) {
  Reader reader;
  reader.read_constants(constants_file);
  // An empty assets_dir means no tree. A tree without a container to hold it fails here, a
  // container without a tree in take.
  if (!assets_dir.empty()) reader.read_assets(assets_dir);
  return reader.take(constants_file + (assets_dir.empty() ? "" : " and " + assets_dir + "/"), !assets_dir.empty());
}

// The pointers lead into `constants`, so the map is good only while that vector lives and is
// neither resized nor reordered. A constant with several symbols is found under each of them.
std::map<std::string, const Constant*> by_symbol(const std::vector<Constant>& constants) {
  std::map<std::string, const Constant*> found;
  for (const Constant& c : constants)
    for (const std::string& symbol : c.symbols) found[symbol] = &c;
  return found;
}

}  // namespace tarninfra::build
