# The Windows build (cross-compiled, see cmake/toolchains/): fernhand, the one program that uses
# nothing but Win32, and the Windows programs of its Wine tests. talvero itself is not built for
# Windows here: it needs WebView2 and Windows builds of its libraries.
if(TALVERO_SANITIZE)
  message(FATAL_ERROR "The Windows build has no sanitizers: configure it with TALVERO_SANITIZE=OFF")
endif()

# fmt as headers only, taken from the build host's libfmt-dev: plain C++ that compiles for any
# target. Only the fmt folder is put on the include path, never the host's /usr/include.
find_path(TALVERO_HOST_FMT_INCLUDE fmt/format.h PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
if(NOT TALVERO_HOST_FMT_INCLUDE)
  message(FATAL_ERROR "fmt headers not found in /usr/include (package libfmt-dev)")
endif()
set(host_fmt ${CMAKE_BINARY_DIR}/host-fmt)
file(MAKE_DIRECTORY ${host_fmt})
file(CREATE_LINK ${TALVERO_HOST_FMT_INCLUDE}/fmt ${host_fmt}/fmt SYMBOLIC)
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
set_target_properties(fmt::fmt-header-only PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${host_fmt}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

add_subdirectory(platform)
add_subdirectory(fernhand)
add_subdirectory(tests/e2e/fernhand_wine)
