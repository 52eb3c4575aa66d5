// The asset module body: ASSETS, install path to payload, in key order.
#include "module.h"

namespace tarninfra::assets {

int body(PyObject* g, int& line) noexcept {
  using frame::constant;
  line = 8;
  PyObject* table = _PyDict_NewPresized(generated::asset_count);
  if (!table) return -1;
  for (const auto& [key, payload] : generated::asset_entries)
    if (PyDict_SetItem(table, constant(key), constant(payload)) < 0) {
      Py_DECREF(table);
      return -1;
    }
  line = 7;
  if (frame::store(g, constant::assets, table) < 0) return -1;

  line = 1;
  return frame::store(g, constant::test, PyDict_New());
}

}  // namespace tarninfra::assets
