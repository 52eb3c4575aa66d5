# A cross build for 64-bit ARM Linux with Debian's cross toolchain
# (crossbuild-essential-arm64) and the target's interpreter from multiarch
# (dpkg --add-architecture arm64; apt-get install libpython3.14-dev:arm64):
#   cmake -DCMAKE_TOOLCHAIN_FILE=scripts/inside/aarch64-linux-gnu.cmake ...
#   pip wheel -C cmake.define.CMAKE_TOOLCHAIN_FILE=$PWD/scripts/inside/aarch64-linux-gnu.cmake ...
# The build step is built for this machine on the side (CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
