# The loading page is drawn from the real boot flow (the boot tests' fixture), and the host
# program's screenshot and window options are run as a child process (the tool tests' runner).
# The window's point mapping is the host program's own code, from the commands' library.
target_sources(${EXSHELL_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests/boot/BootFixture.cpp
               ${PROJECT_SOURCE_DIR}/tests/tools/Process.cpp)
target_link_libraries(${EXSHELL_TARGET} PRIVATE exshell_tools ZLIB::ZLIB)
if(EXSHELL_TOOLS)
  add_dependencies(${EXSHELL_TARGET} exshell_cli)
endif()
