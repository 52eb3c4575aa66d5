// The module frame as a module's own code sees it: each module gives its values, table, body and functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "compiler.h"
#include "constant_table.h"

namespace tarninfra {

namespace generated {
// Both are defined, enumerator by enumerator, by the module's generated header.
enum class Constant : std::uint16_t;  // a position in the module's constant table
enum class Line : std::int32_t;       // a source line that a traceback entry reports
}  // namespace generated

using generated::Constant;
using generated::Line;
using Entry = PositionPair<Constant>;

// Whether the constants are made from one decoded image or decoded straight into their own buffers.
enum class ConstantDecoding { through_image, in_place };

struct ModuleValues {
  const char* short_name;   // the definition's m_name
  const char* doc;          // the definition's m_doc
  const char* dotted_name;  // registration, version warning
  const char* source_path;  // file name of traceback entries
  const char* body_name;    // traceback name of the module body
  const ConstantTable* table;
  ConstantDecoding decoding = ConstantDecoding::through_image;
  // Prepares the module's functions before the body runs.
  int (*prepare)() noexcept;
  // Runs the body, keeping `line` at the statement in progress; returns 0, or -1 with an exception set.
  int (*body)(PyObject* module_dict, Line& line) noexcept;
};

namespace frame {

// The texts end to end, made at compile time so that a name built of others is written once.
template <std::size_t... sizes>
constexpr std::array<char, (sizes + ...) - sizeof...(sizes) + 1> join(const char (&... texts)[sizes]) {
  std::array<char, (sizes + ...) - sizeof...(sizes) + 1> out{};
  std::size_t at = 0;
  ((std::copy_n(texts, sizes - 1, out.begin() + at), at += sizes - 1), ...);
  return out;
}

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

// The object in the constant slot at `position` (borrowed).
inline PyObject* slot(Constant position) { return constants[static_cast<std::size_t>(position)]; }

// Stores `value` (a new reference, consumed; null after a failed step) in
// `dict` under the constant at `key`. Returns 0, or -1 with an exception set.
inline int store(PyObject* dict, Constant key, PyObject* value) {
  if (!value) return -1;
  const int status = PyDict_SetItem(dict, slot(key), value);
  Py_DECREF(value);
  return status;
}

// A new dictionary holding `entries` in their order, or null with an
// exception set.
PyObject* new_dict(const Entry* entries, std::size_t count) noexcept;
template <std::size_t count>
PyObject* new_dict(const Entry (&entries)[count]) noexcept {
  return new_dict(entries, count);
}

// The last statement of every body: `__test__` bound to a new empty
// dictionary, reported at the module-level line.
int bind_test(PyObject* module_dict, Line& line) noexcept;

// Adds one entry (function name, line, file) to the current exception's
// traceback. Called with that exception set; replaces it only when building
// the entry runs out of memory.
void add_traceback(const char* name, Line line, const char* file) noexcept;

// Decodes `table` into `slots` (texts, then bytes), interning texts from the
// plain count on and hashing every constant. Returns 0, or -1 with an
// exception set; slots already filled stay filled.
int decode_constants(const ConstantTable& table, PyObject** slots) noexcept;

}  // namespace frame
}  // namespace tarninfra
