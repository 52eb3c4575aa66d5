// An extension module with nothing in it, built like the artefacts: what
// importing any extension module costs on this machine (finding, loading,
// creating), for the benchmarks to set beside the first imports.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef_Slot slots[] = {{0, nullptr}};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "empty", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_empty(void) { return PyModuleDef_Init(&definition); }
