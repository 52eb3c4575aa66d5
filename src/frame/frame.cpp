// The module definition, its slots and the traceback entries, compiled into each artefact with its module.h.
#include "frame.h"

#include <cstring>
#include <string_view>

#include <frameobject.h>

#include "frame_messages.h"
#include "module.h"

#ifndef TARNINFRA_EXPECTED_MAJOR
#define TARNINFRA_EXPECTED_MAJOR PY_MAJOR_VERSION
#define TARNINFRA_EXPECTED_MINOR PY_MINOR_VERSION
#endif

namespace tarninfra::frame {

Shared shared;
PyObject* constants[generated::constant_count];
// Decoding fills a slot per constant and the code reads one per named position, so the two counts must agree.
static_assert(module_values.table->text_count + module_values.table->bytes_count == generated::constant_count,
              "the generated table's counts must match its positions");

namespace {

constexpr const ModuleValues& values = module_values;
constexpr auto reexecution_message =
    join(messages::reexecution_before, generated::identity::short_name, messages::reexecution_after);

// The first interpreter to create the module; never reset.
std::int64_t pinned_interpreter = -1;
// The module whose execution has started; cleared only when it fails.
PyObject* held_module;

// ---- traceback entries -----------------------------------------------------

PyCodeObject* new_ref(PyCodeObject* code) {
  Py_INCREF(code);
  return code;
}

// Keyed by name and line, as brief's def line is both a body statement and brief's argument binding.
struct CachedCode {
  PyCodeObject* code;
  std::int32_t line;
  const char* name;
};

// Orders entries by line, then by name.
int compare(const CachedCode& entry, std::int32_t line, const char* name) {
  if (entry.line != line) return entry.line < line ? -1 : 1;
  return std::strcmp(entry.name, name);
}

// One code object per traceback name and line, kept for the process so a repeated failure allocates less.
struct CodeCache {
  CachedCode* entries;
  std::int32_t count;
  std::int32_t capacity;
  static constexpr std::int32_t growth = 64;

  // Index of the first entry that does not sort before (line, name).
  std::int32_t lower_bound(std::int32_t line, const char* name) const {
    if (count && entries[count - 1].line < line) return count;
    std::int32_t lo = 0, hi = count;
    while (lo < hi) {
      const std::int32_t mid = lo + (hi - lo) / 2;
      if (compare(entries[mid], line, name) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  PyCodeObject* find(std::int32_t line, const char* name) const {
    if (!entries) return nullptr;
    const std::int32_t at = lower_bound(line, name);
    return at < count && compare(entries[at], line, name) == 0 ? entries[at].code : nullptr;
  }

  // Stores `code` for (line, name); an allocation failure only skips caching.
  void insert(std::int32_t line, const char* name, PyCodeObject* code) {
    if (!entries) {
      // Reallocating null allocates, so one allocator call serves both cases.
      entries = static_cast<CachedCode*>(PyMem_Realloc(nullptr, growth * sizeof(CachedCode)));
      if (!entries) return;
      entries[0] = {new_ref(code), line, name};
      count = 1;
      capacity = growth;
      return;
    }
    const std::int32_t at = lower_bound(line, name);
    if (at < count && compare(entries[at], line, name) == 0) {
      Py_SETREF(entries[at].code, new_ref(code));
      return;
    }
    if (count == capacity) {
      auto* grown = static_cast<CachedCode*>(PyMem_Realloc(entries, (capacity + growth) * sizeof(CachedCode)));
      if (!grown) return;
      entries = grown;
      capacity += growth;
    }
    std::memmove(entries + at + 1, entries + at, (count - at) * sizeof(CachedCode));
    entries[at] = {new_ref(code), line, name};
    ++count;
  }
};

CodeCache code_cache;

}  // namespace

void add_traceback(const char* name, Line source_line, const char* file) noexcept {
  const auto line = static_cast<std::int32_t>(source_line);
  PyCodeObject* code = line ? code_cache.find(line, name) : nullptr;
  if (code) {
    Py_INCREF(code);
  } else {
    // No exception may be pending while the code object is made.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* carried = exc ? PyException_GetTraceback(exc) : nullptr;
    code = PyCode_NewEmpty(file, name, line);
    if (!code) {
      Py_XDECREF(carried);
      Py_XDECREF(exc);
      return;
    }
    // Making the code object may run code that handles exceptions of its own, so the carried traceback is put back.
    if (exc) {
      PyObject* now = PyException_GetTraceback(exc);
      if (now != carried) PyException_SetTraceback(exc, carried ? carried : Py_None);
      Py_XDECREF(now);
    }
    Py_XDECREF(carried);
    PyErr_SetRaisedException(exc);
    if (line) code_cache.insert(line, name, code);
  }
  PyObject* exc = PyErr_GetRaisedException();
  PyFrameObject* py_frame = PyFrame_New(PyThreadState_Get(), code, shared.module_dict, nullptr);
  if (!py_frame) PyErr_Clear();  // no entry, and the failure stays the one reported
  PyErr_SetRaisedException(exc);
  if (py_frame) {
    PyTraceBack_Here(py_frame);
    Py_DECREF(py_frame);
  }
  Py_DECREF(code);
}

PyObject* new_dict(const Entry* entries, std::size_t count) noexcept {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (std::size_t i = 0; i < count; ++i)
    if (PyDict_SetItem(dict, slot(entries[i].key), slot(entries[i].value)) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  return dict;
}

int bind_test(PyObject* module_dict, Line& line) noexcept {
  line = Line::module_level;
  return store(module_dict, Constant::test, PyDict_New());
}

namespace {

// ---- creation slot ---------------------------------------------------------

// The interned text of `text`, as the C-string dictionary calls make it, through calls the module binds anyway.
PyObject* new_name(std::string_view text) {
  PyObject* name = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (name) PyUnicode_InternInPlace(&name);
  return name;
}

// Binds `value` (borrowed) in `dict` under the interned text of `key`.
int store_named(PyObject* dict, std::string_view key, PyObject* value) {
  PyObject* name = new_name(key);
  const int status = name ? PyDict_SetItem(dict, name, value) : -1;
  Py_XDECREF(name);
  return status;
}

PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
  const std::int64_t id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
  if (id == -1) return nullptr;
  if (pinned_interpreter == -1) {
    pinned_interpreter = id;
  } else if (id != pinned_interpreter) {
    PyErr_Format(PyExc_ImportError, "%s", messages::interpreter_change);
    return nullptr;
  }
  if (held_module) return Py_NewRef(held_module);

  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (!name) return nullptr;
  // The interpreter checked the name on its own read, but this second read may give something else.
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "module name must be str, not %T", name);
    Py_DECREF(name);
    return nullptr;
  }
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module);
  if (!dict) {
    Py_DECREF(module);
    return nullptr;
  }
  static constexpr struct {
    std::string_view attribute;
    std::string_view key;
    bool store_none;
  } copied[] = {
      {"loader", "__loader__", true},
      {"origin", "__file__", true},
      {"parent", "__package__", true},
      {"submodule_search_locations", "__path__", false},
  };
  for (const auto& c : copied) {
    PyObject* attribute = new_name(c.attribute);
    PyObject* value = nullptr;
    int status = attribute ? PyObject_GetOptionalAttr(spec, attribute, &value) : -1;
    Py_XDECREF(attribute);
    if (status > 0 && (value != Py_None || c.store_none)) status = store_named(dict, c.key, value);
    Py_XDECREF(value);
    if (status < 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  return module;
}

// ---- execution slot --------------------------------------------------------

int warn_on_version_mismatch() {
  constexpr unsigned long expected = (TARNINFRA_EXPECTED_MAJOR << 8) | TARNINFRA_EXPECTED_MINOR;
  if ((Py_Version >> 16) == expected) return 0;
  return PyErr_WarnFormat(nullptr, 1, messages::version_warning, TARNINFRA_EXPECTED_MAJOR, TARNINFRA_EXPECTED_MINOR,
                          values.dotted_name, "does not match", static_cast<int>(Py_Version >> 24),
                          static_cast<int>((Py_Version >> 16) & 0xFF));
}

int make_shared_empties() {
  // Through the calls that the table's decoding and brief's code use as well.
  Py_XSETREF(shared.empty_tuple, PyTuple_Pack(0));
  Py_XSETREF(shared.empty_bytes, PyBytes_FromStringAndSize("", 0));
  Py_XSETREF(shared.empty_text, PyUnicode_DecodeUTF8("", 0, nullptr));
  return shared.empty_tuple && shared.empty_bytes && shared.empty_text ? 0 : -1;
}

// Registers the held module under `name` when that entry is free; `added` says whether this call made it.
int register_module(PyObject* name, bool& added) {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* entry;
  const int found = PyDict_GetItemRef(modules, name, &entry);
  Py_XDECREF(entry);
  if (found > 0) return 0;
  if (found < 0) PyErr_Clear();  // a lookup error counts as absence; the store finds out
  if (PyDict_SetItem(modules, name, held_module) < 0) return -1;
  added = true;
  return 0;
}

// Takes back the entry of a failed execution, so that the next import starts afresh, unless it has since changed.
void unregister_module(PyObject* name) {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* entry;
  if (PyDict_GetItemRef(modules, name, &entry) > 0) {
    if (entry == held_module) PyDict_DelItem(modules, name);
    Py_DECREF(entry);
  }
  PyErr_Clear();  // a failure here leaves the entry; the execution's own error is the one reported
  PyErr_SetRaisedException(exc);
}

int execute(PyObject* module) noexcept {
  if (held_module) {
    if (held_module == module) return 0;
    PyErr_Format(PyExc_RuntimeError, "%s", reexecution_message.data());
    return -1;
  }
  bool constants_ready = false, registered = false;
  Line line = Line::module_level;
  PyObject* dotted_name = nullptr;
  held_module = Py_NewRef(module);
  PyObject* dict = PyModule_GetDict(module);
  if (!dict) goto fail;
  Py_XSETREF(shared.module_dict, Py_NewRef(dict));
  Py_XSETREF(shared.builtins, PyImport_AddModuleRef("builtins"));
  // The attribute of a module object is its dictionary's entry.
  if (!shared.builtins || store_named(dict, "__builtins__", shared.builtins) < 0) goto fail;
  if (warn_on_version_mismatch() < 0 || make_shared_empties() < 0) goto fail;
  // Made before the constants, so that registration itself allocates nothing.
  if (!(dotted_name = new_name(values.dotted_name))) goto fail;
  if (decode_constants(*values.table, constants) < 0) goto fail;
  constants_ready = true;
  if (register_module(dotted_name, registered) < 0) goto fail;
  if (values.prepare() < 0) goto fail;
  if (values.body(shared.module_dict, line) < 0) goto fail;
  Py_DECREF(dotted_name);
  return 0;

fail:
  if (constants_ready && shared.module_dict) add_traceback(values.body_name, line, values.source_path);
  if (registered) unregister_module(dotted_name);
  Py_XDECREF(dotted_name);
  Py_CLEAR(held_module);
  return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(execute)},
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = values.short_name,
    .m_doc = values.doc,
    .m_size = 0,
    .m_methods = no_methods,
    .m_slots = slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace tarninfra::frame

PyMODINIT_FUNC TARNINFRA_INIT_EXPORT(void) { return PyModuleDef_Init(&tarninfra::frame::definition); }
