// The doctrine module body: binds the doctrine constants and brief, in
// source order, each statement at its source line.
#include <initializer_list>
#include <utility>

#include "brief.h"
#include "module.h"

namespace tarninfra::doctrine {
namespace {

namespace k = constant;
using frame::constant;
using frame::store;

PyObject* new_dict(std::initializer_list<std::pair<unsigned, unsigned>> entries) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (auto [key, value] : entries)
    if (PyDict_SetItem(dict, constant(key), constant(value)) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  return dict;
}

PyObject* new_list(std::initializer_list<unsigned> items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (unsigned item : items) PyList_SET_ITEM(list, i++, Py_NewRef(constant(item)));
  return list;
}

// Builds one list of SOURCES (a failure there reports `made_at`) and stores
// it (a failure there reports the dictionary's line, 49).
int store_list(PyObject* sources, unsigned key, std::initializer_list<unsigned> items, int made_at, int& line) {
  line = made_at;
  PyObject* list = new_list(items);
  if (!list) return -1;
  line = 49;
  return store(sources, key, list);
}

// from typing import Any
PyObject* import_any(PyObject* module_dict) {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* typing = nullptr;
  if (PyMapping_GetOptionalItem(modules, constant(k::typing), &typing) < 0) return nullptr;
  if (typing) {
    const int has = PyObject_HasAttrWithError(typing, constant(k::any));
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
      PyList_SET_ITEM(from_list, 0, Py_NewRef(constant(k::any)));
      typing = PyImport_ImportModuleLevelObject(constant(k::typing), module_dict, locals, from_list, 0);
    }
    Py_XDECREF(from_list);
    Py_XDECREF(locals);
    if (!typing) return nullptr;
  }
  PyObject* any = nullptr;
  if (PyObject_GetOptionalAttr(typing, constant(k::any), &any) < 0) {
    Py_DECREF(typing);
    return nullptr;
  }
  if (!any) {
    // A submodule of that name, as the import statement falls back to.
    PyObject* full = PyUnicode_FromFormat("%U.%U", constant(k::typing), constant(k::any));
    if (full) {
      if (PyMapping_GetOptionalItem(modules, full, &any) < 0) any = nullptr;
      Py_DECREF(full);
    }
    if (!any && !PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "cannot import name %S", constant(k::any));
  }
  Py_DECREF(typing);
  return any;
}

}  // namespace

int prepare() noexcept { return prepare_brief(); }

int body(PyObject* g, int& line) noexcept {
  line = 11;
  if (store(g, k::any, import_any(g)) < 0) return -1;

  line = 14;
  PyObject* tiers = new_dict({{k::tier_a, k::tier_a_text},
                              {k::tier_b, k::tier_b_text},
                              {k::tier_c, k::tier_c_text},
                              {k::tier_d, k::tier_d_text}});
  if (!tiers) return -1;
  line = 13;
  if (store(g, k::source_tiers, tiers) < 0) return -1;

  line = 21;
  PyObject* bar = new_dict({{k::triangulation, k::triangulation_text},
                            {k::entity_resolution, k::entity_resolution_text},
                            {k::recency, k::recency_text},
                            {k::contradiction, k::contradiction_text},
                            {k::confidence, k::confidence_text},
                            {k::negative_findings, k::negative_findings_text},
                            {k::charts, k::charts_text}});
  if (!bar) return -1;
  line = 20;
  if (store(g, k::quality_bar, bar) < 0) return -1;

  line = 32;
  if (store(g, k::section_order,
            new_list({k::cover, k::overview, k::history, k::ownership, k::governance, k::organization, k::products,
                      k::technology, k::clients, k::financials, k::market, k::competitors, k::regulatory, k::screening,
                      k::culture, k::sentiment, k::risk, k::methodology, k::swot})) < 0)
    return -1;

  line = 39;
  if (store(g, k::research_streams,
            new_list({k::stream_financials, k::stream_leadership, k::stream_products, k::stream_market,
                      k::stream_regulatory, k::stream_news})) < 0)
    return -1;

  line = 49;
  PyObject* sources = PyDict_New();
  if (!sources) return -1;
  if (store_list(
          sources, k::listed,
          {k::listed_filings, k::listed_annual_reports, k::listed_theorg, k::listed_google_finance, k::listed_fitch},
          49, line) < 0 ||
      store_list(sources, k::private_,
                 {k::private_parent_reports, k::private_linkedin, k::private_dbd, k::private_job_postings,
                  k::private_app_stores},
                 56, line) < 0 ||
      store_list(sources, k::screen, {k::screen_ofac, k::screen_un, k::screen_uk, k::screen_eu, k::screen_icij}, 63,
                 line) < 0) {
    Py_DECREF(sources);
    return -1;
  }
  line = 48;
  if (store(g, k::sources, sources) < 0) return -1;

  line = 67;
  {
    PyObject* annotations = new_dict({{k::stream, k::annotation_str}, {k::annotation_return, k::annotation_brief}});
    if (!annotations) return -1;
    PyObject* brief = new_brief(annotations);
    Py_DECREF(annotations);
    if (store(g, k::brief, brief) < 0) return -1;
  }

  line = 1;
  return store(g, k::test, PyDict_New());
}

}  // namespace tarninfra::doctrine
