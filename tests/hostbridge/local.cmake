# Runs the built host program as a child process, with the tool tests' process helper.
target_sources(${EXSHELL_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests/tools/Process.cpp)
target_include_directories(${EXSHELL_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests/tools)
if(EXSHELL_TOOLS)
  add_dependencies(${EXSHELL_TARGET} exshell_cli)
endif()
