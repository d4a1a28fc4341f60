# The tool tests run the built host program and call its content server and publisher directly.
target_sources(${EXSHELL_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tools/exshell/ContentServer.cpp
               ${PROJECT_SOURCE_DIR}/tools/exshell/FileIo.cpp ${PROJECT_SOURCE_DIR}/tools/exshell/Publisher.cpp)
target_include_directories(${EXSHELL_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(${EXSHELL_TARGET} PRIVATE PkgConfig::HTTPLIB PkgConfig::LIBZIP)
target_compile_definitions(${EXSHELL_TARGET} PRIVATE EXSHELL_SCRIPT_KEY="${EXSHELL_SCRIPT_KEY}")
if(EXSHELL_TOOLS)
  add_dependencies(${EXSHELL_TARGET} exshell_cli)
endif()
if(TARGET exshell_gameserver)
  target_link_libraries(${EXSHELL_TARGET} PRIVATE exshell_gameserver)
  target_compile_definitions(${EXSHELL_TARGET} PRIVATE EXSHELL_HAVE_GAMESERVER=1)
endif()
