# The tool tests run the built host program as a child process (its screenshot and window options
# too) and call its content server, publisher and window point mapping directly.
target_link_libraries(${EXSHELL_TARGET} PRIVATE exshell_tools exshell_reports PkgConfig::HTTPLIB PkgConfig::LIBZIP)
target_compile_definitions(${EXSHELL_TARGET} PRIVATE EXSHELL_SCRIPT_KEY="${EXSHELL_SCRIPT_KEY}"
                           EXSHELL_HAVE_GAMESERVER=1)
if(EXSHELL_TOOLS)
  add_dependencies(${EXSHELL_TARGET} exshell_cli)
endif()
