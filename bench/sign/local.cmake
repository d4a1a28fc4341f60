# Signed files served by the host program's content server from a temporary folder.
target_link_libraries(${EXSHELL_TARGET} PRIVATE exshell_tools PkgConfig::HTTPLIB exshell_test_support)
