# Runs the host include check over a fixture tree that breaks its rules in each way they name, and
# fails unless the check fails and names every offending file and include, and only those.
# Run as: cmake -DCHECK=cmake/CheckHostIncludes.cmake -DFIXTURE=tests/cmake/fixtures/host_includes -P ...
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURE} -DALLOWED=${FIXTURE}/platform-api.txt -P ${CHECK}
                RESULT_VARIABLE _status OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(_status EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that breaks the rule:\n${_out}")
endif()
set(_expected
    "host/core/Uses.cpp includes kiv/Kiv.h"
    "host/core/Uses.cpp includes simulator/render/Renderer.h"
    "host/core/Uses.h includes update/Update.h"
    "platform/scene/Node.h includes support/hooks/TestHooks.h"
    "platform/scene/Node.h includes tests/support/Frames.h"
    "platform/scene/Extra.h is not an interface header")
foreach(_line ${_expected})
  string(FIND "${_out}" "${_line}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "the check does not say \"${_line}\":\n${_out}")
  endif()
endforeach()
# Includes of the interface, the host's own headers and the system, and files outside platform/
# and host/, are not named.
foreach(_allowed "host/files/FileSystem.h" "platform/scene/Node.h includes platform" "includes host/"
        "includes <string>" "src/kiv" "simulator/render/Renderer.h includes"
        "platform/scene/Node.h is not")
  string(FIND "${_out}" "${_allowed}" _at)
  if(NOT _at EQUAL -1)
    message(FATAL_ERROR "the check names \"${_allowed}\", which keeps the rule:\n${_out}")
  endif()
endforeach()
