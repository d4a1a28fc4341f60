# The HTTPS case makes its certificates with OpenSSL; the catalogue and script tests read zips.
target_link_libraries(${EXSHELL_TARGET} PRIVATE OpenSSL::Crypto PkgConfig::LIBZIP)
