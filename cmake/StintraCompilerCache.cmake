# Compiles through ccache when it is installed, so that a rebuild, a second build folder or a new
# clone of the same sources reuses what was compiled before. Paths are taken relative to the
# source folder and the build folder is left out of the key: build/dev, build/ci and a clone in
# another folder share one cache (kept outside the work tree, in ccache's own folder).
option(STINTRA_CCACHE "Compile through ccache when it is found" ON)
if(STINTRA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(STINTRA_CCACHE_PROGRAM ccache)
  if(STINTRA_CCACHE_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
        CCACHE_MAXSIZE=8G ${STINTRA_CCACHE_PROGRAM})
  endif()
endif()
