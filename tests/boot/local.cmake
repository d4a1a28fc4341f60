# The boot tests publish content with the host program's publisher and serve it on loopback.
target_sources(${EXSHELL_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tools/exshell/Publisher.cpp
               ${PROJECT_SOURCE_DIR}/tools/exshell/FileIo.cpp)
target_include_directories(${EXSHELL_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(${EXSHELL_TARGET} PRIVATE ZLIB::ZLIB PkgConfig::LIBZIP)
target_compile_definitions(${EXSHELL_TARGET} PRIVATE EXSHELL_SCRIPT_KEY="${EXSHELL_SCRIPT_KEY}")
