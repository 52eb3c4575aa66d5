// The emit room: the generated header of a module's stored table, with the
// block, the length fields, one name per position and per source line, the
// module's identity and the row tables of the containers that the body builds.
#pragma once

#include <string>

#include "compress.h"

namespace tarninfra::build {

// The generated header of `module` with `table`, everything in `name_space`;
// `tool` names what generated it.
std::string header_text(const Module& module, const Table& table, const std::string& name_space,
                        const std::string& tool);

}  // namespace tarninfra::build
