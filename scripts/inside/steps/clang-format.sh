# shellcheck shell=bash
# The C++ formatting check (.clang-format).
find src tools tests/cpp bench fuzz -name '*.cpp' -o -name '*.h' | sort | xargs clang-format --dry-run -Werror
