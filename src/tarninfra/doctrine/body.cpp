// The doctrine module body: binds the doctrine constants and brief, in
// source order, each statement at its source line.
#include "brief.h"
#include "module.h"

namespace tarninfra::doctrine {
namespace {

using frame::slot;
using frame::store;

namespace rows = generated::rows;

PyObject* new_list(std::span<const Constant> items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(slot(items[i])));
  return list;
}

// A dictionary of lists, each list built at its own line so that a failure there reports it.
PyObject* new_dict_of_lists(std::span<const KeyedList<Constant, Line>> entries, Line dict_line, Line& line) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& entry : entries) {
    line = entry.line;
    PyObject* list = new_list(entry.items);
    if (list) line = dict_line;
    if (frame::store(dict, entry.key, list) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// from typing import Any
PyObject* import_any(PyObject* module_dict) {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* typing = nullptr;
  // The registry is the interpreter's own dictionary, whatever sys.modules is rebound to.
  if (PyDict_GetItemRef(modules, slot(Constant::typing), &typing) < 0) return nullptr;
  if (typing) {
    PyObject* probe = nullptr;
    const int has = PyObject_GetOptionalAttr(typing, slot(Constant::any), &probe);
    Py_XDECREF(probe);
    if (has < 0) {
      Py_DECREF(typing);
      return nullptr;
    }
    if (!has) Py_CLEAR(typing);
  }
  if (!typing) {
    PyObject* locals = PyDict_New();
    PyObject* from_list = locals ? PyList_New(1) : nullptr;
    if (from_list) {
      PyList_SET_ITEM(from_list, 0, Py_NewRef(slot(Constant::any)));
      typing = PyImport_ImportModuleLevelObject(slot(Constant::typing), module_dict, locals, from_list, 0);
    }
    Py_XDECREF(from_list);
    Py_XDECREF(locals);
    if (!typing) return nullptr;
  }
  // As the import statement does, any failure to read Any becomes ImportError with the read's error as context.
  PyObject* any = nullptr;
  PyObject* read_error = nullptr;
  bool lookup_failed = false;  // an error of the fallback's own, which stands as it is
  if (PyObject_GetOptionalAttr(typing, slot(Constant::any), &any) < 0) read_error = PyErr_GetRaisedException();
  if (!any && !read_error) {
    // A submodule of that name, as the import statement falls back to.
    PyObject* full = PyUnicode_FromFormat("%U.%U", slot(Constant::typing), slot(Constant::any));
    lookup_failed = !full;
    if (full) {
      if (PyDict_GetItemRef(modules, full, &any) < 0) {
        any = nullptr;
        lookup_failed = true;
      }
      Py_DECREF(full);
    }
  }
  if (!any && !lookup_failed) {
    PyErr_Format(PyExc_ImportError, "cannot import name %S", slot(Constant::any));
    if (read_error) {
      PyObject* import_error = PyErr_GetRaisedException();
      PyException_SetContext(import_error, read_error);  // steals read_error
      read_error = nullptr;
      PyErr_SetRaisedException(import_error);
    }
  }
  Py_XDECREF(read_error);
  Py_DECREF(typing);
  return any;
}

}  // namespace

int prepare() noexcept { return prepare_brief(); }

int body(PyObject* g, Line& line) noexcept {
  line = Line::import_any;
  if (store(g, Constant::any, import_any(g)) < 0) return -1;

  line = Line::source_tiers_build;
  PyObject* tiers = frame::new_dict(rows::source_tiers);
  if (!tiers) return -1;
  line = Line::source_tiers_bind;
  if (store(g, Constant::source_tiers, tiers) < 0) return -1;

  line = Line::quality_bar_build;
  PyObject* bar = frame::new_dict(rows::quality_bar);
  if (!bar) return -1;
  line = Line::quality_bar_bind;
  if (store(g, Constant::quality_bar, bar) < 0) return -1;

  line = Line::section_order;
  if (store(g, Constant::section_order, new_list(rows::section_order)) < 0) return -1;

  line = Line::research_streams;
  if (store(g, Constant::research_streams, new_list(rows::research_streams)) < 0) return -1;

  line = Line::sources_listed;
  PyObject* sources = new_dict_of_lists(rows::sources, Line::sources_listed, line);
  if (!sources) return -1;
  line = Line::sources_bind;
  if (store(g, Constant::sources, sources) < 0) return -1;

  line = Line::brief_def;
  {
    PyObject* annotations = frame::new_dict(rows::brief_annotations);
    if (!annotations) return -1;
    PyObject* brief = new_brief(annotations);
    Py_DECREF(annotations);
    if (store(g, Constant::brief, brief) < 0) return -1;
  }

  return frame::bind_test(g, line);
}

}  // namespace tarninfra::doctrine
