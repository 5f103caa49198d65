# cmake -DOBJDUMP=<objdump> -DPROGRAM=<file.exe> -P imports_check.cmake
# Fails when PROGRAM imports a DLL that a stock Windows does not have (the MinGW runtime DLLs,
# or a library that should have been linked statically).
cmake_minimum_required(VERSION 3.25)

set(_system_dlls advapi32.dll bcrypt.dll crypt32.dll gdi32.dll kernel32.dll msvcrt.dll ole32.dll
    secur32.dll shell32.dll user32.dll version.dll ws2_32.dll)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE _dump RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" _imports "${_dump}")
if(NOT _imports)
  message(FATAL_ERROR "${PROGRAM} imports no DLL at all: not a Windows program?")
endif()
set(_names "")
foreach(_import IN LISTS _imports)
  string(REPLACE "DLL Name: " "" _dll "${_import}")
  string(STRIP "${_dll}" _dll)
  string(TOLOWER "${_dll}" _lower)
  list(APPEND _names ${_dll})
  if(NOT _lower IN_LIST _system_dlls)
    message(FATAL_ERROR "${PROGRAM} imports ${_dll}, which Windows does not ship")
  endif()
endforeach()
message(STATUS "imports: ${_names}")
