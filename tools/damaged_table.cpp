// Tables that a module must refuse, for the tests of that refusal (the
// variant builds of scripts/test, each named after its damage): the header
// that tablegen would write, with its table damaged.
//
//   damaged_table --damage DAMAGE --constants FILE [--assets DIR] --output HEADER
//   damaged_table --list
//
// --list writes a line for each damage: its name, a tab, and the error with
// which importing a module of that table fails (the exception's type, and
// for the frame's own errors its message).
#include <iostream>
#include <stdexcept>
#include <string>

#include "cli.h"
#include "emit.h"
#include "frame_messages.h"

namespace {

using namespace tarninfra::build;

struct Damage {
  const char* name;
  const char* what;
  const char* refusal;  // what the import raises
  void (*apply)(Table&);
};

const std::string decoder_refusal = std::string("RuntimeError: ") + tarninfra::messages::decompression_failed;

const Damage damages[] = {
    {.name = "truncated-block",
     .what = "the block with its last byte cut",
     .refusal = decoder_refusal.c_str(),
     .apply = [](Table& t) { t.block.pop_back(); }},
    {.name = "trailing-byte",
     .what = "the block with one byte added",
     .refusal = decoder_refusal.c_str(),
     .apply = [](Table& t) { t.block.push_back(0); }},
    {.name = "invalid-text",
     .what = "a block that decodes whole, to an image whose first text is not UTF-8",
     .refusal = "UnicodeDecodeError",
     .apply =
         [](Table& t) {
           if (t.order.text_lengths.empty() || t.order.text_lengths.front() == 0)
             throw std::runtime_error("invalid-text needs a first text that is not empty");
           t.order.image[0] = '\xff';
           t.block = compress(t.order.image);
         }},
    {.name = "short-length",
     .what = "the last length field one short of its constant, so that the image has a byte left over",
     .refusal = decoder_refusal.c_str(),
     .apply =
         [](Table& t) {
           auto& lengths = t.order.bytes_lengths.empty() ? t.order.text_lengths : t.order.bytes_lengths;
           --lengths.back();  // a table holds at least one constant, so one of the two is not empty
         }},
    {.name = "long-length",
     .what = "the last text's length field at the most its width holds, so that the text reaches past the image",
     .refusal = decoder_refusal.c_str(),
     .apply =
         [](Table& t) {
           std::vector<std::size_t>& lengths = t.order.text_lengths;
           std::size_t most = 1;
           for (const std::size_t length : lengths)
             while (most < length) most = most * 2 + 1;
           if (lengths.empty() || lengths.back() == most)
             throw std::runtime_error("long-length needs a last text shorter than the longest");
           lengths.back() = most;
         }},
    {.name = "long-image",
     .what = "the image's size one more than its constants' lengths add up to, and than its block makes",
     .refusal = decoder_refusal.c_str(),
     .apply = [](Table& t) { t.order.image.push_back('\0'); }},
};

std::string usage() {
  std::string text =
      "usage: damaged_table --damage DAMAGE --constants FILE [--assets DIR] --output HEADER\n"
      "       damaged_table --list\nDAMAGE is one of:";
  for (const Damage& d : damages) text += std::string("\n  ") + d.name + ": " + d.what;
  return text;
}

int run(int argc, char** argv) {
  auto options = parse_options(argc, argv, {"--damage", "--constants", "--assets", "--output"}, {"--list"}, usage());
  if (options.count("--list")) {
    for (const Damage& d : damages) std::cout << d.name << "\t" << d.refusal << "\n";
    return 0;
  }
  const Damage* damage = nullptr;
  for (const Damage& d : damages)
    if (options["--damage"] == d.name) damage = &d;
  if (!damage || options["--constants"].empty() || options["--output"].empty()) throw std::runtime_error(usage());
  const Module module = read_module(options["--constants"], options["--assets"]);
  Table table = build_table(module.constants);
  damage->apply(table);
  write_if_changed(options["--output"], header_text(module, table, "tarninfra::generated",
                                                    std::string("tools/damaged_table (") + damage->name + ")"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return main_of("damaged_table", run, argc, argv); }
