# stintra_module(<name> [DEPS <targets>...] [SOURCES <extra sources>...])
#
# Builds the static library `stintra_<name>` from the .cpp files of the calling folder
# (everything except *_test.cpp), and, when the folder has *_test.cpp files, one GoogleTest
# executable `<name>_test` linked against that library and registered with CTest.
function(stintra_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES;TEST_DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _sources EXCLUDE REGEX "_test\\.cpp$")
  set(_target stintra_${name})
  if(_sources OR M_SOURCES)
    add_library(${_target} STATIC ${_sources} ${M_SOURCES})
    target_include_directories(${_target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${_target} PUBLIC ${M_DEPS} PRIVATE stintra_flags)
  else()
    # A header-only module.
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${_target} INTERFACE ${M_DEPS})
  endif()
  add_library(stintra::${name} ALIAS ${_target})

  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(_tests AND STINTRA_BUILD_TESTS)
    add_executable(${name}_test ${_tests})
    target_link_libraries(${name}_test PRIVATE ${_target} ${M_TEST_DEPS} stintra_flags
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS ${name} TIMEOUT 120)
  endif()
endfunction()
