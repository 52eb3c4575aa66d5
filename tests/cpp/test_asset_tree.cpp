// The asset tree's rules for install paths and documents, and its base64.
#include <gtest/gtest.h>

#include <string>

#include "asset_tree.h"

namespace assets = tarninfra::assets;

// Checks path rules, document rules and base64 from tables of independent rows. The two rule
// functions return a fault message, or an empty string for input they accept.
TEST(AssetTree, KeyRules) {
  struct Case {
    std::string key, fault;
  };
  // Some rows break two rules and so pin which is reported: "/abs.md" also has an empty first
  // segment, and "a/" also lacks the .md ending. "notes.xmd" shows that the dot is part of the
  // ending.
  const Case cases[] = {
      {"agent/nolvane-tarn-agent.md", ""},
      {"skills/tarn-research/SKILL.md", ""},
      {"", "the path is empty"},
      {"a\\b.md", "the path contains a backslash"},
      {"/abs.md", "the path starts with '/'"},
      {"caf\xc3\xa9.md", "the path is not ASCII"},
      {"a//b.md", "the path has an empty, '.' or '..' segment"},
      {"./a.md", "the path has an empty, '.' or '..' segment"},
      {"a/../b.md", "the path has an empty, '.' or '..' segment"},
      {"a/", "the path has an empty, '.' or '..' segment"},
      {"notes.txt", "the file name does not end in .md"},
      {"notes.xmd", "the file name does not end in .md"},
      {"md", "the file name does not end in .md"},
  };
  for (const Case& c : cases) EXPECT_EQ(assets::key_fault(c.key), c.fault) << c.key;
}

TEST(AssetTree, DocumentRules) {
  struct Case {
    std::string bytes, fault;
  };
  // The malformed UTF-8 rows all end in one line feed, leaving the encoding as their only fault. A
  // byte-order mark is valid UTF-8, so it needs a rule of its own.
  const Case cases[] = {
      {"# Title\n", ""},
      {"\xe4\xb8\xad\xe6\x96\x87 \xe2\x80\x94 \xe2\x9a\xa0\xef\xb8\x8f\n", ""},
      {"\xff\n", "the document is not UTF-8"},
      {"\xc0\xaf\n", "the document is not UTF-8"},          // overlong
      {"\xed\xa0\x80\n", "the document is not UTF-8"},      // surrogate
      {"\xe4\xb8\n", "the document is not UTF-8"},          // cut short
      {"\xf4\x90\x80\x80\n", "the document is not UTF-8"},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf\n", ""},                           // U+10FFFF itself
      {"\xef\xbb\xbf# Title\n", "the document starts with a byte-order mark"},
      {"# Title\r\n", "the document contains a carriage return"},
      {"# Title", "the document does not end in exactly one line feed"},
      {"# Title\n\n", "the document does not end in exactly one line feed"},
      {"", "the document does not end in exactly one line feed"},
  };
  for (const Case& c : cases) EXPECT_EQ(assets::document_fault(c.bytes), c.fault) << c.bytes;
}

TEST(AssetTree, Base64) {
  // Lengths 0 to 4 cover each padding case. In the last row, ff fe fd splits into the six-bit
  // values 63, 63, 59 and 61, giving //79.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(assets::base64(in), out);
}
