# Third-party libraries. All come from Debian packages; the header-only ones are used the same
# way by both builds.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)

add_library(kestrin_thirdparty INTERFACE)
# Debian's spdlog is configured for an external fmt; both are used header-only.
target_compile_definitions(kestrin_thirdparty INTERFACE FMT_HEADER_ONLY BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(kestrin_thirdparty INTERFACE Threads::Threads)

if(CMAKE_CROSSCOMPILING AND WIN32)
  # The cross compiler must never search /usr/include (native glibc headers would leak in).
  # It sees the header-only libraries through a folder of symlinks in the build tree.
  set(shim "${CMAKE_BINARY_DIR}/host-headers")
  file(MAKE_DIRECTORY "${shim}")
  foreach(lib boost spdlog fmt stb)
    if(NOT EXISTS "/usr/include/${lib}")
      message(FATAL_ERROR "/usr/include/${lib} is missing: run scripts/install-deps.sh windows")
    endif()
    if(NOT EXISTS "${shim}/${lib}")
      file(CREATE_LINK "/usr/include/${lib}" "${shim}/${lib}" SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(kestrin_thirdparty SYSTEM INTERFACE "${shim}")
  target_compile_definitions(kestrin_thirdparty INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
                             NOMINMAX WIN32_LEAN_AND_MEAN)
  target_compile_options(kestrin_thirdparty INTERFACE -Wa,-mbig-obj)
  target_link_libraries(kestrin_thirdparty INTERFACE ws2_32 mswsock)
else()
  find_path(BOOST_INCLUDE boost/version.hpp REQUIRED)
  file(STRINGS "${BOOST_INCLUDE}/boost/version.hpp" _bv REGEX "define BOOST_VERSION ")
  string(REGEX MATCH "[0-9]+" _bv "${_bv}")
  if(_bv LESS 108100)
    message(FATAL_ERROR "Boost 1.81 is required (found ${_bv}): run scripts/install-deps.sh")
  endif()
endif()

# Image decoders: libspng (with zlib) and libjpeg-turbo. Debian's packages natively; for mingw the
# static libraries that scripts/mingw-image-libs.sh builds from Debian's sources.
add_library(kestrin_image_decoders INTERFACE)
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(_img "${KESTRIN_DEPS_CACHE}/image-mingw")
  if(NOT EXISTS "${_img}/lib/libspng.a" OR NOT EXISTS "${_img}/lib/libjpeg.a")
    message(FATAL_ERROR "${_img} is incomplete: run scripts/mingw-image-libs.sh")
  endif()
  target_include_directories(kestrin_image_decoders SYSTEM INTERFACE "${_img}/include")
  target_compile_definitions(kestrin_image_decoders INTERFACE SPNG_STATIC)
  target_link_libraries(kestrin_image_decoders INTERFACE "${_img}/lib/libspng.a" "${_img}/lib/libjpeg.a"
                        "${_img}/lib/libz.a")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
  pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
  target_link_libraries(kestrin_image_decoders INTERFACE PkgConfig::SPNG PkgConfig::LIBJPEG)
endif()
