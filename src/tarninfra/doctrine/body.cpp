// The doctrine module body: binds the doctrine constants and brief, in
// source order, each statement at its source line.
#include "brief.h"
#include "module.h"

namespace tarninfra::doctrine {
namespace {

using frame::slot;
using frame::store;

// What the body's containers hold, by constant position, in their order.
namespace rows {
using enum Constant;
constexpr Entry tiers[] = {
    {tier_a, tier_a_text},
    {tier_b, tier_b_text},
    {tier_c, tier_c_text},
    {tier_d, tier_d_text},
};
constexpr Entry rules[] = {
    {triangulation, triangulation_text},
    {entity_resolution, entity_resolution_text},
    {recency, recency_text},
    {contradiction, contradiction_text},
    {confidence, confidence_text},
    {negative_findings, negative_findings_text},
    {charts, charts_text},
};
constexpr Constant sections[] = {
    cover,  overview,    history,    ownership, governance, organization, products, technology,  clients, financials,
    market, competitors, regulatory, screening, culture,    sentiment,    risk,     methodology, swot,
};
constexpr Constant streams[] = {
    stream_financials, stream_leadership, stream_products, stream_market, stream_regulatory, stream_news,
};
constexpr Constant listed_sources[] = {
    listed_filings, listed_annual_reports, listed_theorg, listed_google_finance, listed_fitch,
};
constexpr Constant private_sources[] = {
    private_parent_reports, private_linkedin, private_dbd, private_job_postings, private_app_stores,
};
constexpr Constant screen_sources[] = {
    screen_ofac, screen_un, screen_uk, screen_eu, screen_icij,
};
constexpr Entry annotations[] = {
    {stream, annotation_str},
    {annotation_return, annotation_brief},
};
}  // namespace rows

template <std::size_t count>
PyObject* new_list(const Constant (&items)[count]) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < count; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(slot(items[i])));
  return list;
}

// Builds one list of SOURCES (a failure there reports `made_at`) and stores
// it (a failure there reports the dictionary's line).
template <std::size_t count>
int store_list(PyObject* sources, Constant key, const Constant (&items)[count], Line made_at, Line& line) {
  line = made_at;
  PyObject* list = new_list(items);
  if (!list) return -1;
  line = Line::sources_listed;
  return store(sources, key, list);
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
  // Whatever stops the read yielding Any (an error of its own included) is the one
  // failure of the import statement: ImportError, with the read's error as its context.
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
  PyObject* tiers = frame::new_dict(rows::tiers);
  if (!tiers) return -1;
  line = Line::source_tiers_bind;
  if (store(g, Constant::source_tiers, tiers) < 0) return -1;

  line = Line::quality_bar_build;
  PyObject* bar = frame::new_dict(rows::rules);
  if (!bar) return -1;
  line = Line::quality_bar_bind;
  if (store(g, Constant::quality_bar, bar) < 0) return -1;

  line = Line::section_order;
  if (store(g, Constant::section_order, new_list(rows::sections)) < 0) return -1;

  line = Line::research_streams;
  if (store(g, Constant::research_streams, new_list(rows::streams)) < 0) return -1;

  line = Line::sources_listed;
  PyObject* sources = PyDict_New();
  if (!sources) return -1;
  if (store_list(sources, Constant::listed, rows::listed_sources, Line::sources_listed, line) < 0 ||
      store_list(sources, Constant::private_, rows::private_sources, Line::sources_private, line) < 0 ||
      store_list(sources, Constant::screen, rows::screen_sources, Line::sources_screen, line) < 0) {
    Py_DECREF(sources);
    return -1;
  }
  line = Line::sources_bind;
  if (store(g, Constant::sources, sources) < 0) return -1;

  line = Line::brief_def;
  {
    PyObject* annotations = frame::new_dict(rows::annotations);
    if (!annotations) return -1;
    PyObject* brief = new_brief(annotations);
    Py_DECREF(annotations);
    if (store(g, Constant::brief, brief) < 0) return -1;
  }

  return frame::bind_test(g, line);
}

}  // namespace tarninfra::doctrine
