# The real publisher, the loopback content server and temporary folders of the tests, and zstd for
# the stored form it is measured against.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
target_link_libraries(${EXSHELL_TARGET} PRIVATE exshell_tools exshell_test_support PkgConfig::ZSTD)
