# The loopback content server and the temporary folders of the tests.
target_link_libraries(${EXSHELL_TARGET} PRIVATE exshell_test_support)
