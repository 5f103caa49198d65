# The libraries of the Windows cross build. Debian ships no MinGW builds of them, so:
# - fmt is used header-only (FMT_HEADER_ONLY) from the headers of libfmt-dev, copied into the
#   build tree so that no other host header is on the include path;
# - GoogleTest is compiled from the sources Debian installs under /usr/src/googletest.
# Nothing is downloaded.
find_package(Threads REQUIRED)

find_path(STINTRA_FMT_HOST_INCLUDE fmt/format.h PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(_fmt_include ${CMAKE_BINARY_DIR}/deps/fmt/include)
file(COPY ${STINTRA_FMT_HOST_INCLUDE}/fmt DESTINATION ${_fmt_include})
add_library(stintra_fmt_header_only INTERFACE)
target_include_directories(stintra_fmt_header_only SYSTEM INTERFACE ${_fmt_include})
target_compile_definitions(stintra_fmt_header_only INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS stintra_fmt_header_only)

if(STINTRA_BUILD_TESTS)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/deps/googletest EXCLUDE_FROM_ALL
                   SYSTEM)
endif()
