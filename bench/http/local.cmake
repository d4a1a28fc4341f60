# The loopback server of the tests serves the files.
target_link_libraries(${EXSHELL_TARGET} PRIVATE exshell_test_support)
