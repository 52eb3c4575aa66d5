// The module frame shared by both artefacts: what a module's own code sees of
// it. Each module supplies one table of per-module values (its module.h), its
// generated constant table, its body and its functions; the frame does the
// rest (definition, creation and execution slots, traceback entries).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "constant_table.h"

namespace tarninfra {

struct ModuleValues {
  const char* short_name;           // the definition's m_name
  const char* doc;                  // the definition's m_doc
  const char* dotted_name;          // registration, version warning
  const char* source_path;          // file name of traceback entries
  const char* body_name;            // traceback name of the module body
  const char* reexecution_message;  // RuntimeError of a second module object
  const ConstantTable* table;
  // Prepares the module's functions before the body runs.
  int (*prepare)() noexcept;
  // Runs the body, statement by statement, keeping `line` at the source line
  // of the statement in progress. Returns 0, or -1 with an exception set.
  int (*body)(PyObject* module_dict, int& line) noexcept;
};

namespace frame {

// The preparation of a module without functions.
inline int nothing_to_prepare() noexcept { return 0; }

// Process-wide objects of the held module, set by its execution.
struct Shared {
  PyObject* module_dict;
  PyObject* builtins;
  PyObject* empty_tuple;
  PyObject* empty_bytes;
  PyObject* empty_text;
};
extern Shared shared;

// The constant slots, in table order; filled before the body runs.
extern PyObject* constants[];
inline PyObject* constant(unsigned position) { return constants[position]; }

// Stores `value` (a new reference, consumed; null after a failed step) in
// `dict` under the constant at `key`. Returns 0, or -1 with an exception set.
inline int store(PyObject* dict, unsigned key, PyObject* value) {
  if (!value) return -1;
  const int status = PyDict_SetItem(dict, constants[key], value);
  Py_DECREF(value);
  return status;
}

// Adds one entry (function name, line, file) to the current exception's
// traceback. Called with that exception set; replaces it only when building
// the entry runs out of memory.
void add_traceback(const char* name, int line, const char* file) noexcept;

// Decodes `table` into `slots` (texts, then bytes), interning texts from the
// plain count on and hashing every constant. Returns 0, or -1 with an
// exception set; slots already filled stay filled.
int decode_constants(const ConstantTable& table, PyObject** slots) noexcept;

}  // namespace frame
}  // namespace tarninfra
