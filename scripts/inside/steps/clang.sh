# shellcheck shell=bash
# clang.sh DIR VENV VARIANTS DAMAGED: the artefacts and the build step built by clang against
# libc++ as a wheel in DIR, installed in VENV, and the variants in VARIANTS (the codec's unit
# tests need GoogleTest, which is built against libstdc++).
needs clang++
settings=(CMAKE_CXX_COMPILER=clang++ CMAKE_CXX_FLAGS=-stdlib=libc++)
wheel "$1" "$2" "${settings[@]}"
variants "$3" "$(wheel_tablegen "$1")" "$4" "${settings[@]}"
