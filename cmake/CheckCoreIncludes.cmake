# Fails when a file under src/ includes a platform header that is not in the core's platform
# interface (EXSHELL_PLATFORM_API_HEADERS in CMakeLists.txt), naming the file and the header.
# Run as: cmake -DSOURCE_DIR=... -DALLOWED=FILE [-DSTAMP=FILE] -P CheckCoreIncludes.cmake
cmake_policy(SET CMP0057 NEW)
if(NOT SOURCE_DIR OR NOT ALLOWED)
  message(FATAL_ERROR "CheckCoreIncludes.cmake needs SOURCE_DIR and ALLOWED")
endif()
file(STRINGS ${ALLOWED} _allowed)
file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h
     ${SOURCE_DIR}/src/*.c ${SOURCE_DIR}/src/*.hpp)
list(SORT _files)
set(_bad "")
foreach(_file ${_files})
  file(STRINGS ${SOURCE_DIR}/${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]platform/")
  foreach(_line ${_lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<](platform/[^\">]*)[\">].*$" "\\1" _header "${_line}")
    if(NOT _header IN_LIST _allowed)
      string(APPEND _bad "\n  ${_file} includes ${_header}")
    endif()
  endforeach()
endforeach()
if(_bad)
  message(FATAL_ERROR "The core may include only the platform interface headers "
                      "(EXSHELL_PLATFORM_API_HEADERS in CMakeLists.txt, described in docs/porting.md):"
                      "${_bad}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
