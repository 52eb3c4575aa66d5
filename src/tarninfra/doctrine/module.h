// The doctrine module's values for the frame.
#pragma once

#include "doctrine_constants.h"
#include "frame.h"

// Gathers the doctrine module's generated names and constant table, its docstring and its prepare
// and body functions into one record, module_values, through which the frame reaches them. CPython
// looks for PyInit_ plus the last part of the module's name on import, so this macro must change
// with that name.
#define TARNINFRA_INIT_EXPORT PyInit_doctrine

namespace tarninfra::doctrine {

int prepare() noexcept;
int body(PyObject* module_dict, Line& line) noexcept;

using generated::identity::source_path;

}  // namespace tarninfra::doctrine

namespace tarninfra {

// The table is held by address, so generated::table must outlive every use of this record.
inline constexpr ModuleValues module_values = {
    .short_name = generated::identity::short_name,
    .doc =
        "tarninfra.doctrine \u2014 research quality doctrine as executable constants.\n"
        "\n"
        "The methodology that used to live as prose in the agent prompt now lives here\n"
        "as machine-readable policy the CLI can hand to sub-agents and enforce. This\n"
        "is what makes the agent \"sophisticated\" without making it slower: the doctrine\n"
        "is data, and data costs nothing at runtime.\n",
    .dotted_name = generated::identity::dotted_name,
    .source_path = generated::identity::source_path,
    .body_name = generated::identity::body_name,
    .table = &generated::table,
    .prepare = doctrine::prepare,
    .body = doctrine::body,
};

}  // namespace tarninfra
