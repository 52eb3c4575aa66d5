#include "cli.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

namespace tarninfra::build {
namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

}  // namespace

void write_if_changed(const std::string& path, const std::string& text) {
  {
    std::ifstream existing(path, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
    if (existing && before == text) return;
  }
  const std::string temporary = path + ".tmp";  // a build stopped half-way leaves the old file whole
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

std::map<std::string, std::string> parse_options(int argc, char** argv, const std::vector<std::string>& options,
                                                 const std::vector<std::string>& flags, const std::string& usage) {
  std::map<std::string, std::string> found;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
      found[arg] = "1";
    } else if (std::find(options.begin(), options.end(), arg) != options.end()) {
      if (i + 1 >= argc) fail(arg + " needs a value\n" + usage);
      found[arg] = argv[++i];
    } else {
      fail(usage);
    }
  }
  return found;
}

int main_of(const char* name, int (*tool)(int, char**), int argc, char** argv) {
  try {
    return tool(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace tarninfra::build
