# shellcheck shell=bash
# debug-interpreter.sh MODULES SITE TOOLS DAMAGED: the artefacts and variants for the debug
# interpreter in MODULES, built as a user's build is (CMakeLists.txt takes Py_DEBUG from the
# interpreter) with NDEBUG off, so that the interpreter's inline assertions run as well, by the
# build step TOOLS; and in SITE the package's files beside them.
needs python3.14-dbg
variants "$1" "$3" "$4" Python_EXECUTABLE="$(command -v python3.14-dbg)" CMAKE_CXX_FLAGS_RELEASE=-O2
rm -rf "$2"
mkdir -p "$2/tarninfra"
find python/tarninfra -maxdepth 1 -type f -exec cp {} "$2/tarninfra/" \;
cp "$1"/*.so "$2/tarninfra/"
