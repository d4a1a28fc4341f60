# The boot tests publish content with the host program's publisher and serve it on loopback.
target_link_libraries(${EXSHELL_TARGET} PRIVATE exshell_tools exshell_reports ZLIB::ZLIB PkgConfig::LIBZIP)
target_compile_definitions(${EXSHELL_TARGET} PRIVATE EXSHELL_SCRIPT_KEY="${EXSHELL_SCRIPT_KEY}")
