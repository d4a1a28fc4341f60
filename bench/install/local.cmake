target_link_libraries(${EXSHELL_TARGET} PRIVATE PkgConfig::LIBZIP)
