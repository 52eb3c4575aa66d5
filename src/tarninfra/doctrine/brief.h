// brief(stream): the module's one function, a function object of its own type.
#pragma once

#include "frame.h"

namespace tarninfra::doctrine {

// Makes brief's code object and its type; once per execution, before the body.
int prepare_brief() noexcept;

// A new function object `brief` whose globals are the module dictionary.
PyObject* new_brief(PyObject* annotations) noexcept;

}  // namespace tarninfra::doctrine
