# shellcheck shell=bash
# sanitized.sh DIR VENV VARIANTS TOOLS DAMAGED: the wheel in DIR (installed in VENV) and the
# variants in VARIANTS under the sanitizers, with the build step TOOLS of the sanitized build of
# the codec's tests.
# shellcheck disable=SC2054  # a comma-separated list of sanitizers
settings=(CMAKE_BUILD_TYPE=Release CMAKE_CXX_COMPILER=g++ TARNINFRA_SANITIZE=address,undefined
  CMAKE_CXX_FLAGS_RELEASE=-O2)
wheel "$1" "$2" "${settings[@]}" TARNINFRA_TABLEGEN="$4"
variants "$3" "$4" "$5" "${settings[@]}"
