# The tool tests run the built host program and use its content server directly.
target_sources(${EXSHELL_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tools/exshell/ContentServer.cpp
               ${PROJECT_SOURCE_DIR}/tools/exshell/FileIo.cpp)
target_include_directories(${EXSHELL_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(${EXSHELL_TARGET} PRIVATE PkgConfig::HTTPLIB)
if(EXSHELL_TOOLS)
  add_dependencies(${EXSHELL_TARGET} exshell_cli)
endif()
