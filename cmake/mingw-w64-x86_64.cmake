# Cross toolchain: Debian's mingw-w64 with the posix thread model (std::thread, std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

# Dependencies built for mingw by scripts/ (OpenSSL) live in a cache outside the clone.
if(NOT KESTRIN_DEPS_CACHE)
  set(KESTRIN_DEPS_CACHE "$ENV{KESTRIN_DEPS_CACHE}")
endif()
if(NOT KESTRIN_DEPS_CACHE)
  set(KESTRIN_DEPS_CACHE /var/cache/kestrin-deps)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${KESTRIN_DEPS_CACHE}/openssl-mingw)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR ${KESTRIN_DEPS_CACHE}/openssl-mingw)
set(OPENSSL_USE_STATIC_LIBS ON)

# One self-contained executable: no libstdc++/libgcc/winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests of the Windows build run under Wine (CTest and GoogleTest discovery go through it); the
# display and the prefix come from scripts/wine-env.sh.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
