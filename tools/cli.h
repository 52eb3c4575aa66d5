// The cli room: what every tool of the build step does around its own work,
// its options, its failure report and the files it writes.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarninfra::build {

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
