// The asset module body: ASSETS, install path to payload, in key order.
#include "module.h"

namespace tarninfra::assets {

int body(PyObject* g, Line& line) noexcept {
  line = Line::assets_build;
  PyObject* table = frame::new_dict(generated::rows::assets);
  if (!table) return -1;
  line = Line::assets_bind;
  if (frame::store(g, Constant::assets, table) < 0) return -1;
  return frame::bind_test(g, line);
}

}  // namespace tarninfra::assets
