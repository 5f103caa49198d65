# Compiler flags shared by every target of the project.
add_library(stintra_flags INTERFACE)
target_compile_options(stintra_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wcast-align -Wformat=2 -Wimplicit-fallthrough)
if(STINTRA_WERROR)
  target_compile_options(stintra_flags INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12's optimiser reports -Wrestrict inside libstdc++'s std::string operator+ (GCC bug
  # 105329): a false positive on plain concatenations, so optimised builds leave it out.
  target_compile_options(stintra_flags INTERFACE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-restrict>)
endif()

if(STINTRA_FUZZ)
  # Every library a fuzz target links is instrumented for coverage and checked by the sanitizers.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(STINTRA_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # libstdc++ 12 offers std::expected only to a compiler that announces C++20 concepts in full,
  # which clang does from 19 on (Debian 12 packages clang-19).
  message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} lacks what <expected> needs: use clang 19 or newer")
endif()
