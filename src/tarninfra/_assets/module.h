// The asset module's values for the frame.
#pragma once

#include "assets_constants.h"
#include "frame.h"

#define TARNINFRA_INIT_EXPORT PyInit__assets

namespace tarninfra::assets {

int body(PyObject* module_dict, Line& line) noexcept;

}  // namespace tarninfra::assets

namespace tarninfra {

inline constexpr ModuleValues module_values = {
    .short_name = generated::identity::short_name,
    .doc =
        "Embedded install assets for tarn-install.\n"
        "\n"
        "Config file payloads (base64). This module is shipped compiled, so the\n"
        "text never appears as readable source in the shipped wheel.\n",
    .dotted_name = generated::identity::dotted_name,
    .source_path = generated::identity::source_path,
    .body_name = generated::identity::body_name,
    .table = &generated::table,
    // Long ASCII texts import faster decoded into their own buffers (bench/README.md).
    .decoding = ConstantDecoding::in_place,
    .prepare = frame::nothing_to_prepare,
    .body = assets::body,
};

}  // namespace tarninfra
