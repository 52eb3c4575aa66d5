// The asset module's values for the frame.
#pragma once

#include "assets_constants.h"
#include "frame.h"

#define TARNINFRA_INIT_EXPORT PyInit__assets

namespace tarninfra::assets {

int body(PyObject* module_dict, int& line) noexcept;

}  // namespace tarninfra::assets

namespace tarninfra {

inline constexpr ModuleValues module_values = {
    "_assets",
    "Embedded install assets for tarn-install.\n"
    "\n"
    "Config file payloads (base64). This module is shipped compiled, so the\n"
    "text never appears as readable source in the shipped wheel.\n",
    "tarninfra._assets",
    "src/tarninfra/_assets",
    "init tarninfra._assets",
    "Module '_assets' has already been imported. Re-initialisation is not supported.",
    &generated::table,
    frame::nothing_to_prepare,
    assets::body,
};

}  // namespace tarninfra
