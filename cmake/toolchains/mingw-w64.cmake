# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads variant). Programs are
# linked statically, so they run under Wine, or on Windows, without the MinGW runtime DLLs;
# Wine runs the tests (CMAKE_CROSSCOMPILING_EMULATOR, used by CTest and test discovery).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# MinGW GCC 12 cannot link -static programs built at -O0 (std::type_info::operator== is
# defined twice), so even a Debug build optimises a little.
set(CMAKE_C_FLAGS_DEBUG_INIT "-g -O1")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-g -O1")

# Debian installs wine64 outside PATH.
find_program(STINTRA_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(STINTRA_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${STINTRA_WINE64})
endif()
