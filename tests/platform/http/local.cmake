target_link_libraries(${EXSHELL_TARGET} PRIVATE CURL::libcurl OpenSSL::Crypto)
target_link_libraries(${EXSHELL_TARGET} PRIVATE PkgConfig::HTTPLIB)
