# The HTTPS case makes its certificates with the HTTP client tests' helper.
target_sources(${EXSHELL_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests/http/TestCert.cpp)
target_link_libraries(${EXSHELL_TARGET} PRIVATE OpenSSL::Crypto PkgConfig::LIBZIP)
