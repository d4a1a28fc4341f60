# The content server of the host program, served from a temporary folder.
target_sources(${EXSHELL_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tools/exshell/ContentServer.cpp)
target_include_directories(${EXSHELL_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(${EXSHELL_TARGET} PRIVATE PkgConfig::HTTPLIB exshell_test_support)
