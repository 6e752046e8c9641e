# Cross-compiling for the Pi (Debian arm64) on a Debian amd64 machine, with
# Debian's cross compiler (g++-aarch64-linux-gnu) and the :arm64 multiarch
# -dev packages beside the machine's own (scripts/install-deps.sh arm64).
#
# There is no separate sysroot: multiarch keeps the arm64 libraries in
# /usr/lib/aarch64-linux-gnu and their arch-specific headers in
# /usr/include/aarch64-linux-gnu, next to the amd64 ones, and shares the
# arch-independent headers in /usr/include (nlohmann-json is only those).
# The cross compiler already searches these directories; what follows keeps
# CMake's find_* and pkg-config to them, and away from x86_64-linux-gnu.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# find_library, find_path and find_package (config files under
# lib/<arch>/cmake) look in the arm64 multiarch directories.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The libraries live under /usr of this machine, so the root to search is /
# (the cross compiler's own libc is found by the compiler, not by CMake).
# Programs run here (pkg-config) come from the host; libraries, headers and
# packages only from the roots.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# With / as the root, the amd64 directories would still be reachable by an
# explicit hint; keep every find_* out of them.
set(CMAKE_IGNORE_PATH
    /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu)

# pkg-config (libsodium; FindCURL asks it too) reads only the arm64 .pc files
# and the arch-independent ones. The host's pkg-config runs with this
# environment while CMake configures, which is the only time it runs.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
