/*
 * Turns a directory tree of Markdown documents into a sorted list of install paths and base64
 * payloads. collect walks the tree, derives each file's key from its path below the root, and puts
 * the key through key_fault and the bytes through document_fault before base64 encodes them. The
 * two checkers return a message instead of throwing, empty when they find no fault, and collect
 * adds the file's path and throws. One bad file ends the whole walk, so the result is a complete
 * list or an exception.
 */
#include "asset_tree.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace tarninfra::assets {
namespace {

// A lead byte fixes how many continuation bytes follow and the smallest code point that length may
// carry. E2 82 AC, for example, has extra = 2 and decodes to 0x20AC, while C0 80 decodes to 0,
// below min = 0x80, and is refused as overlong.
bool valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned c = *p;
    int extra;
    unsigned min;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000;
    } else {
      return false;
    }
    // The lead byte and its extra bytes must all lie before end; with extra = 2 and two bytes
    // left, p[2] would be read past the data.
    if (end - p <= extra) return false;
    unsigned cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace

std::string key_fault(const std::string& key) {
  if (key.empty()) return "the path is empty";
  if (key.find('\\') != std::string::npos) return "the path contains a backslash";
  if (key.front() == '/') return "the path starts with '/'";
  if (std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return "the path is not ASCII";
  std::istringstream segments(key);
  std::string seg;
  std::size_t count = 0;
  while (std::getline(segments, seg, '/')) {
    ++count;
    if (seg.empty() || seg == "." || seg == "..") return "the path has an empty, '.' or '..' segment";
  }
  // getline yields no empty segment after a trailing '/', so "a/" passes the loop as the one
  // segment "a" and is caught here.
  if (key.back() == '/' || count == 0) return "the path has an empty, '.' or '..' segment";
  if (key.size() < 3 || key.compare(key.size() - 3, 3, ".md") != 0) return "the file name does not end in .md";
  return {};
}

std::string document_fault(const std::string& bytes) {
  if (!valid_utf8(bytes)) return "the document is not UTF-8";
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return "the document starts with a byte-order mark";
  if (bytes.find('\r') != std::string::npos) return "the document contains a carriage return";
  if (bytes.empty() || bytes.back() != '\n' || (bytes.size() >= 2 && bytes[bytes.size() - 2] == '\n'))
    return "the document does not end in exactly one line feed";
  return {};
}

std::string base64(const std::string& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 63]);
  }
  // Two leftover bytes give three digits and one '=', a single byte two digits and two '='; "Ma"
  // becomes "TWE=".
  if (const std::size_t rest = bytes.size() - i) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::vector<Asset> collect(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(root)) throw std::runtime_error(root.string() + ": the asset root is not a directory");
  std::vector<Asset> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) continue;
    const std::string key = entry.path().lexically_relative(root).generic_string();
    const std::string where = entry.path().string();
    if (!entry.is_regular_file()) throw std::runtime_error(where + ": not a regular file");
    if (std::string fault = key_fault(key); !fault.empty())
      throw std::runtime_error(where + ": " + fault + " (install paths are relative ASCII POSIX paths ending in .md)");
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw std::runtime_error(where + ": cannot be read");
    if (std::string fault = document_fault(bytes); !fault.empty())
      throw std::runtime_error(where + ": " + fault +
                               " (documents are UTF-8 without byte-order mark, LF line ends, one final LF)");
    found.push_back({key, base64(bytes)});
  }
  // Directory iteration order is unspecified; sorting makes the result, and the numbering that
  // read_assets derives from it, independent of the file system.
  std::sort(found.begin(), found.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });
  return found;
}

}  // namespace tarninfra::assets
