// The build step: turns a module's constants file (and, for the asset module,
// the asset tree) into the generated header of its constant table.
//
//   tablegen --constants FILE [--assets DIR] --output HEADER [--namespace NS] [--report]
//            [--damage truncate|trailing|utf8|short-length] [--python-mirror FILE --mirror-template FILE]
//
// Everything the header declares lies in namespace NS (tarninfra::generated
// unless given): the table, the positions (enum class Constant), the source
// lines (enum class Line) and, with --assets, the assets' entries.
//
// --damage stores a table that the module must refuse, for the tests of that
// refusal, never for a shipped build: a block with its last byte cut
// (truncate) or one byte added (trailing), one that decodes whole to an
// image whose first text is not UTF-8 (utf8), or a last length field one
// short of its constant, so that the image has a byte left over (short-length).
// --python-mirror writes a pure-Python module holding the same constants, from
// a template that places them by symbol, for the benchmarks to compare with.
//
// Collect the constants and the source lines, classify each text as plain or
// interned, sort them into table order, build the image, parse it optimally,
// emit the block, the length fields, one name per position and one per line.
// The block is decoded again before anything is written, and the header is
// replaced (through a temporary file) only when its text changes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "asset_tree.h"
#include "location_table.h"
#include "lzss_compress.h"
#include "lzss_decode.h"

namespace {

using tarninfra::lzss::Token;

struct Constant {
  std::vector<std::string> symbols;  // every name the code uses for it
  std::string value;
  bool is_bytes = false;
  bool interned = false;
  std::string origin;  // file:line, for messages
};

// A source line that traceback entries report, and the statement it stands for.
struct SourceLine {
  std::string symbol;
  int number;
  std::string statement;
};

struct Collected {
  std::vector<Constant> constants;
  std::vector<SourceLine> lines;                            // ascending by number
  std::vector<std::pair<std::string, std::string>> assets;  // key symbol, payload symbol
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool identifier_like(const std::string& s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool symbol_like(const std::string& s) {
  return identifier_like(s) && std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// ---- collect -------------------------------------------------------------

class Collector {
 public:
  void add(const std::string& symbol, std::string value, bool is_bytes, bool name, const std::string& origin) {
    if (!symbol_like(symbol)) fail(origin + ": symbol '" + symbol + "' must be a lower-case C++ identifier");
    if (symbols_.count(symbol)) fail(origin + ": symbol '" + symbol + "' is already defined at " + symbols_[symbol]);
    symbols_[symbol] = origin;
    const std::string key = (is_bytes ? "b:" : "t:") + value;
    auto it = index_.find(key);
    if (it == index_.end()) {
      index_[key] = out_.constants.size();
      out_.constants.push_back({{symbol}, std::move(value), is_bytes, false, origin});
      it = index_.find(key);
    } else if (!from_assets_) {
      const Constant& first = out_.constants[it->second];
      if (first.origin.find(".txt:") != std::string::npos)
        fail(origin + ": this text is already written at " + first.origin + " (write each text once)");
      out_.constants[it->second].symbols.push_back(symbol);
    } else {
      out_.constants[it->second].symbols.push_back(symbol);
    }
    if (name) out_.constants[it->second].interned = true;
  }

  void read_constants(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail(path + ": cannot be read");
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string origin = path + ":" + std::to_string(number);
      std::istringstream words(line);
      std::string symbol, kind;
      if (!(words >> symbol) || symbol[0] == '#') continue;
      words >> std::ws;
      bool name = false;
      if (words.peek() != '"') {
        words >> kind;
        if (kind == "locations") {
          add(symbol, read_locations(words, origin), true, false, origin);
          continue;
        }
        if (kind == "line") {
          add_line(symbol, words, origin);
          continue;
        }
        if (kind != "name")
          fail(origin + ": expected \"text\", name \"text\", line or locations, found '" + kind + "'");
        name = true;
        words >> std::ws;
      }
      add(symbol, read_quoted(words, origin), false, name, origin);
    }
  }

  void read_assets(const std::string& root) {
    from_assets_ = true;
    std::size_t n = 0;
    for (const auto& asset : tarninfra::assets::collect(root)) {
      const std::string origin = root + "/" + asset.key;
      const std::string key = "asset_key_" + std::to_string(n), payload = "asset_payload_" + std::to_string(n);
      add(key, asset.key, false, false, origin);
      add(payload, asset.payload, false, false, origin);
      out_.assets.emplace_back(key, payload);
      ++n;
    }
    from_assets_ = false;
  }

  Collected take() {
    std::sort(out_.lines.begin(), out_.lines.end(),
              [](const SourceLine& a, const SourceLine& b) { return a.number < b.number; });
    return std::move(out_);
  }

 private:
  static std::string read_quoted(std::istringstream& words, const std::string& origin) {
    if (words.get() != '"') fail(origin + ": a text starts with '\"'");
    std::string value;
    for (int c; (c = words.get()) != '"';) {
      if (c == EOF) fail(origin + ": the text has no closing '\"'");
      if (c == '\\') {
        c = words.get();
        if (c != '"' && c != '\\') fail(origin + ": only \\\" and \\\\ are escapes");
      }
      value.push_back(static_cast<char>(c));
    }
    std::string rest;
    if (words >> rest && rest[0] != '#') fail(origin + ": unexpected '" + rest + "' after the text");
    return value;
  }

  // <symbol> line <number> "<statement>": the number is written here only.
  void add_line(const std::string& symbol, std::istringstream& words, const std::string& origin) {
    if (!symbol_like(symbol)) fail(origin + ": line '" + symbol + "' must be a lower-case C++ identifier");
    int number = 0;
    if (!(words >> number) || number < 1) fail(origin + ": a line is <symbol> line <number> \"<statement>\"");
    words >> std::ws;
    std::string statement = read_quoted(words, origin);
    for (const SourceLine& l : out_.lines) {
      if (l.symbol == symbol) fail(origin + ": line '" + symbol + "' is already defined");
      if (l.number == number)
        fail(origin + ": line " + std::to_string(number) + " is already '" + l.symbol + "' (one name per line)");
    }
    out_.lines.push_back({symbol, number, std::move(statement)});
  }

  // The number of a line already defined, by its symbol.
  int line_number(const std::string& symbol, const std::string& origin) const {
    for (const SourceLine& l : out_.lines)
      if (l.symbol == symbol) return l.number;
    fail(origin + ": '" + symbol + "' is not a line defined above");
  }

  // <symbol> locations <first line> <line>:<column>-<end column>..., lines by symbol.
  std::string read_locations(std::istringstream& words, const std::string& origin) const {
    std::string first;
    if (!(words >> first)) fail(origin + ": locations start with the code's first line");
    const int first_line = line_number(first, origin);
    std::vector<tarninfra::locations::Position> positions;
    std::string item;
    while (words >> item) {
      tarninfra::locations::Position p{};
      const std::size_t colon = item.find(':');
      std::istringstream columns(colon == std::string::npos ? "" : item.substr(colon + 1));
      char dash = 0;
      if (colon == std::string::npos || !(columns >> p.column >> dash >> p.end_column) || dash != '-' || !columns.eof())
        fail(origin + ": a location is LINE:COLUMN-END_COLUMN, found '" + item + "'");
      p.line = line_number(item.substr(0, colon), origin);
      positions.push_back(p);
    }
    const auto table = tarninfra::locations::encode(first_line, positions);
    return std::string(table.begin(), table.end());
  }

  Collected out_;
  std::map<std::string, std::size_t> index_;
  std::map<std::string, std::string> symbols_;
  bool from_assets_ = false;
};

// ---- classify and sort ---------------------------------------------------

// Plain texts, then interned texts, each ascending by code point (UTF-8 byte
// order), then bytes constants in the order written.
std::vector<Constant> table_order(std::vector<Constant> constants, std::size_t& plain_count) {
  for (Constant& c : constants) c.interned = !c.is_bytes && (c.interned || identifier_like(c.value));
  auto rank = [](const Constant& c) { return c.is_bytes ? 2 : c.interned ? 1 : 0; };
  std::stable_sort(constants.begin(), constants.end(), [&](const Constant& a, const Constant& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (a.is_bytes) return false;
    return std::lexicographical_compare(
        a.value.begin(), a.value.end(), b.value.begin(), b.value.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
  plain_count = static_cast<std::size_t>(
      std::count_if(constants.begin(), constants.end(), [&](const Constant& c) { return rank(c) == 0; }));
  return constants;
}

// ---- emit ----------------------------------------------------------------

unsigned bit_width(std::size_t v) {
  unsigned w = 1;
  while (w < 32 && (v >> w)) ++w;
  return w;
}

std::vector<std::uint8_t> pack(const std::vector<std::size_t>& fields, unsigned width) {
  std::vector<std::uint8_t> out((fields.size() * width + 7) / 8 + 1, 0);
  std::size_t bit = 0;
  for (std::size_t f : fields) {
    for (unsigned k = 0; k < width; ++k, ++bit)
      if ((f >> k) & 1) out[bit / 8] = static_cast<std::uint8_t>(out[bit / 8] | (1u << (bit % 8)));
  }
  return out;
}

void bytes_array(std::ostream& os, const char* name, const std::vector<std::uint8_t>& bytes) {
  os << "inline constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) os << "\n   ";
    char hex[8];
    std::snprintf(hex, sizeof hex, " 0x%02x,", bytes[i]);
    os << hex;
  }
  os << "\n};\n";
}

// The start of a text, fit for a line comment: no line end, and no backslash
// that could continue it.
std::string comment_text(const std::string& text, std::size_t limit = 40) {
  std::size_t cut = std::min<std::size_t>(text.size(), limit);
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string shown;
  for (char ch : text.substr(0, cut)) shown += (ch == '\n' || ch == '\r' || ch == '\\') ? '.' : ch;
  return shown + (cut < text.size() ? "..." : "");
}

std::string comment_text(const Constant& c) {
  return c.is_bytes ? std::to_string(c.value.size()) + " bytes" : comment_text(c.value);
}

// ---- python mirror -------------------------------------------------------

// A template is Python source in which ${symbol} stands for the constant's
// literal, ${symbol:name} for its text as a name, and ${symbol:fstring} for
// its text inside the quotes of an f-string. A line that uses symbols ending
// in _* is written once for each n for which those symbols end in _n.
std::string python_text(const std::string& text, bool in_fstring) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '\'' || ch == '"')
      out += '\\', out += ch;
    else if (ch == '\n')
      out += "\\n";
    else if (ch == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (in_fstring && (ch == '{' || ch == '}'))
      out += std::string(2, ch);
    else
      out += ch;
  }
  return out;
}

std::string python_literal(const Constant& c) {
  if (!c.is_bytes) return "'" + python_text(c.value, false) + "'";
  std::string out = "b'";
  for (char ch : c.value) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(ch));
    out += hex;
  }
  return out + "'";
}

bool name_like(const std::string& s) {
  std::size_t start = 0;
  for (std::size_t dot; (dot = s.find('.', start)) != std::string::npos; start = dot + 1)
    if (!identifier_like(s.substr(start, dot - start))) return false;
  return identifier_like(s.substr(start));
}

std::string python_mirror(const std::string& template_path, const std::vector<Constant>& table,
                          const std::string& banner) {
  std::map<std::string, const Constant*> by_symbol;
  for (const Constant& c : table)
    for (const std::string& symbol : c.symbols) by_symbol[symbol] = &c;
  std::ifstream in(template_path);
  if (!in) fail(template_path + ": cannot be read");

  // One template line with `index` (or none) put in place of each _*; nothing
  // once no constant has that index.
  auto fill = [&](const std::string& line, const std::string& origin,
                  const std::string* index) -> std::optional<std::string> {
    std::string out;
    std::size_t at = 0;
    for (std::size_t open; (open = line.find("${", at)) != std::string::npos;) {
      const std::size_t close = line.find('}', open);
      if (close == std::string::npos) fail(origin + ": '${' has no closing '}'");
      out += line.substr(at, open - at);
      std::string symbol = line.substr(open + 2, close - open - 2), form;
      if (const std::size_t colon = symbol.find(':'); colon != std::string::npos)
        form = symbol.substr(colon + 1), symbol.resize(colon);
      const bool indexed = index && symbol.size() > 2 && symbol.ends_with("_*");
      if (indexed) symbol = symbol.substr(0, symbol.size() - 1) + *index;
      const auto found = by_symbol.find(symbol);
      if (found == by_symbol.end()) {
        if (indexed) return std::nullopt;
        fail(origin + ": '" + symbol + "' is not a constant of the module");
      }
      const Constant& c = *found->second;
      if (form.empty())
        out += python_literal(c);
      else if (c.is_bytes)
        fail(origin + ": '" + symbol + "' is a bytes constant; only ${symbol} places it");
      else if (form == "name") {
        if (!name_like(c.value))
          fail(origin + ": '" + symbol + "' is not a name, so ${" + symbol + ":name} cannot place it");
        out += c.value;
      } else if (form == "fstring")
        out += python_text(c.value, true);
      else
        fail(origin + ": '" + form + "' is no form; use ${symbol}, ${symbol:name} or ${symbol:fstring}");
      at = close + 1;
    }
    return out + line.substr(at);
  };

  std::string out = banner;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string origin = template_path + ":" + std::to_string(number);
    if (line.find("_*}") == std::string::npos && line.find("_*:") == std::string::npos) {
      out += *fill(line, origin, nullptr) + "\n";
      continue;
    }
    std::size_t n = 0;
    for (std::string index = "0";; index = std::to_string(++n)) {
      const auto filled = fill(line, origin, &index);
      if (!filled) break;
      out += *filled + "\n";
    }
    if (n == 0) fail(origin + ": no constants match the symbols ending in _* on this line");
  }
  return out;
}

// Replaces `path` only when `text` differs from what it holds, through a
// temporary file beside it: a build that stops half-way leaves the old file
// whole, never a truncated header that is newer than its inputs.
void write_if_changed(const std::string& path, const std::string& text) {
  {
    std::ifstream existing(path, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
    if (existing && before == text) return;
  }
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) fail(temporary + ": cannot be written");
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    fail(path + ": cannot be replaced");
  }
}

constexpr char usage[] =
    "usage: tablegen --constants FILE [--assets DIR] --output HEADER [--namespace NS] [--report]\n"
    "                [--damage truncate|trailing|utf8|short-length] [--python-mirror FILE --mirror-template TEMPLATE]";

// A C++ namespace name, such as tarninfra::generated.
bool namespace_like(const std::string& s) {
  std::size_t start = 0;
  for (std::size_t sep; (sep = s.find("::", start)) != std::string::npos; start = sep + 2)
    if (!identifier_like(s.substr(start, sep - start))) return false;
  return identifier_like(s.substr(start));
}

int run(int argc, char** argv) {
  std::string constants_file, assets_dir, output;
  bool report = false;
  std::string damage, mirror, mirror_template, name_space = "tarninfra::generated";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--constants")
      constants_file = value();
    else if (arg == "--assets")
      assets_dir = value();
    else if (arg == "--output")
      output = value();
    else if (arg == "--namespace")
      name_space = value();
    else if (arg == "--report")
      report = true;
    else if (arg == "--damage")
      damage = value();
    else if (arg == "--python-mirror")
      mirror = value();
    else if (arg == "--mirror-template")
      mirror_template = value();
    else
      fail(usage);
  }
  if (constants_file.empty() || output.empty() || mirror.empty() != mirror_template.empty()) fail(usage);
  if (!namespace_like(name_space)) fail("--namespace takes a C++ namespace such as tarninfra::generated");

  Collector collector;
  collector.read_constants(constants_file);
  if (!assets_dir.empty()) collector.read_assets(assets_dir);
  Collected collected = collector.take();
  std::size_t plain_count = 0;
  const std::vector<Constant> table = table_order(std::move(collected.constants), plain_count);

  std::string image;
  std::vector<std::size_t> text_lengths, bytes_lengths;
  for (const Constant& c : table) {
    image += c.value;
    (c.is_bytes ? bytes_lengths : text_lengths).push_back(c.value.size());
  }
  if (damage == "utf8" && !text_lengths.empty() && text_lengths[0] > 0) image[0] = '\xff';
  const std::span<const std::uint8_t> image_bytes(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
  const std::vector<Token> parse = tarninfra::lzss::optimal_parse(image_bytes);
  std::vector<std::uint8_t> block = tarninfra::lzss::emit(parse, image_bytes);
  std::vector<std::uint8_t> check(image.size());
  if (!tarninfra::lzss::decode(block.data(), block.size(), check.data(), check.size()) ||
      std::memcmp(check.data(), image.data(), image.size()) != 0)
    fail("internal error: the block does not decode to its image");

  if (damage == "truncate")
    block.pop_back();
  else if (damage == "trailing")
    block.push_back(0);
  else if (damage == "short-length")  // constants are never empty
    --(bytes_lengths.empty() ? text_lengths : bytes_lengths).back();
  else if (!damage.empty() && damage != "utf8")
    fail("--damage takes truncate, trailing, utf8 or short-length");

  const unsigned text_width =
      bit_width(text_lengths.empty() ? 0 : *std::max_element(text_lengths.begin(), text_lengths.end()));
  const unsigned bytes_width =
      bit_width(bytes_lengths.empty() ? 0 : *std::max_element(bytes_lengths.begin(), bytes_lengths.end()));

  const std::string sources = constants_file + (assets_dir.empty() ? "" : " and " + assets_dir + "/");
  std::ostringstream os;
  os << "// Generated by tools/tablegen from " << sources << ". Do not edit.\n"
     << "#pragma once\n\n#include <cstdint>\n\n#include \"constant_table.h\"\n\n"
     << "namespace " << name_space << " {\n\n"
     << "// Positions in the constant table, by the names the code uses.\n"
     << "enum class Constant : std::uint16_t {\n";
  for (std::size_t pos = 0; pos < table.size(); ++pos)
    for (const std::string& symbol : table[pos].symbols)
      os << "  " << symbol << " = " << pos << ",  // " << comment_text(table[pos]) << "\n";
  os << "};\ninline constexpr unsigned constant_count = " << table.size() << ";\n\n"
     << "// The source lines that traceback entries report, each with its statement.\n"
     << "enum class Line : std::int32_t {\n";
  for (const SourceLine& l : collected.lines)
    os << "  " << l.symbol << " = " << l.number << ",  // " << comment_text(l.statement, 200) << "\n";
  os << "};\n\n";
  bytes_array(os, "block", block);
  bytes_array(os, "text_lengths", pack(text_lengths, text_width));
  bytes_array(os, "bytes_lengths", pack(bytes_lengths, bytes_width));
  os << "\ninline constexpr ::tarninfra::ConstantTable table = {\n"
     << "    .block = block,\n"
     << "    .input_size = " << block.size() << ",\n"
     << "    .output_size = " << image.size() << ",\n"
     << "    .text_count = " << text_lengths.size() << ",\n"
     << "    .plain_count = " << plain_count << ",\n"
     << "    .bytes_count = " << bytes_lengths.size() << ",\n"
     << "    .text_width = " << text_width << ",\n"
     << "    .bytes_width = " << bytes_width << ",\n"
     << "    .text_lengths = text_lengths,\n"
     << "    .bytes_lengths = bytes_lengths,\n"
     << "};\n";
  if (!assets_dir.empty()) {
    os << "\n// The assets by install path, in code-point order of their keys.\n"
       << "inline constexpr ::tarninfra::PositionPair<Constant> asset_entries[] = {\n";
    for (const auto& [key, payload] : collected.assets)
      os << "    {.key = Constant::" << key << ", .value = Constant::" << payload << "},\n";
    os << "};\n";
  }
  os << "\n}  // namespace " << name_space << "\n";

  const std::string mirror_text = mirror.empty()
                                      ? ""
                                      : python_mirror(mirror_template, table,
                                                      "# Generated by tools/tablegen from " + constants_file +
                                                          (assets_dir.empty() ? "" : ", " + assets_dir + "/") +
                                                          " and " + mirror_template + ". Do not edit.\n");
  write_if_changed(output, os.str());
  if (!mirror.empty()) write_if_changed(mirror, mirror_text);
  if (report) {
    std::cout << output << ": " << text_lengths.size() << " texts (" << plain_count << " plain), "
              << bytes_lengths.size() << " bytes constants; image " << image.size() << " bytes, block " << block.size()
              << " bytes (greedy " << tarninfra::lzss::block_size(tarninfra::lzss::greedy_parse(image_bytes)) << ")\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "tablegen: " << e.what() << "\n";
    return 1;
  }
}
