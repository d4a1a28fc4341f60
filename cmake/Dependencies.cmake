# Every outside library the project uses, found through pkg-config or its CMake package.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LUAJIT REQUIRED IMPORTED_TARGET luajit)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Signatures and SHA-256 of signed content: a dependency of the core, on a device as here.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)

find_package(RapidJSON CONFIG REQUIRED)
add_library(exshell_rapidjson INTERFACE)
target_include_directories(exshell_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIRS})

find_path(STB_INCLUDE_DIR stb/stb_image.h REQUIRED)
add_library(exshell_stb INTERFACE)
target_include_directories(exshell_stb SYSTEM INTERFACE ${STB_INCLUDE_DIR})

# FindJNI needs JAVA_HOME; take it from the javac that find_package(Java) finds.
find_package(Java 17 REQUIRED COMPONENTS Development)
if(NOT DEFINED ENV{JAVA_HOME})
  get_filename_component(_javac_real "${Java_JAVAC_EXECUTABLE}" REALPATH)
  get_filename_component(_java_home "${_javac_real}" DIRECTORY)
  get_filename_component(_java_home "${_java_home}" DIRECTORY)
  set(JAVA_HOME "${_java_home}")
  set(ENV{JAVA_HOME} "${_java_home}")
endif()
# A cross build takes the JNI headers and libjvm from the target's JDK (its toolchain file names it).
if(EXSHELL_TARGET_JAVA_HOME)
  set(JAVA_HOME "${EXSHELL_TARGET_JAVA_HOME}")
endif()
find_package(JNI REQUIRED COMPONENTS JVM)
include(UseJava)

find_package(OpenSSL)            # tests and benchmarks compare digests against it
if(EXSHELL_LIBCXX)
  # Against libc++ (-stdlib=libc++ in the preset's flags), C++ libraries built by Debian against
  # libstdc++ cannot be linked, so they are built here from Debian's own sources: GoogleTest from
  # /usr/src, cpp-httplib and Google Benchmark from their source packages, which
  # `scripts/bootstrap.sh --sources` unpacks into build/deb-src/.
  set(EXSHELL_DEB_SOURCES "${PROJECT_SOURCE_DIR}/build/deb-src" CACHE PATH "Unpacked Debian source packages")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(_gtest gtest gtest_main gmock gmock_main)
    target_compile_options(${_gtest} PRIVATE -w)
  endforeach()
  set(GTest_FOUND TRUE)

  # cpp-httplib's source carries the whole library as one header; used header-only, with the
  # same features as Debian's build (TLS, gzip, brotli), under the target name that build has.
  file(GLOB _httplib_dirs ${EXSHELL_DEB_SOURCES}/cpp-httplib-[0-9]*)
  find_path(EXSHELL_HTTPLIB_DIR httplib.h PATHS ${_httplib_dirs} NO_DEFAULT_PATH)
  if(NOT EXSHELL_HTTPLIB_DIR)
    message(FATAL_ERROR "No cpp-httplib source under ${EXSHELL_DEB_SOURCES}: run scripts/bootstrap.sh --sources")
  endif()
  find_package(OpenSSL REQUIRED)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
  add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
  target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${EXSHELL_HTTPLIB_DIR})
  target_compile_definitions(PkgConfig::HTTPLIB INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT
                             CPPHTTPLIB_BROTLI_SUPPORT)
  target_link_libraries(PkgConfig::HTTPLIB INTERFACE OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB PkgConfig::BROTLI
                        Threads::Threads)

  file(GLOB _benchmark_dirs ${EXSHELL_DEB_SOURCES}/benchmark-[0-9]*)
  list(APPEND _benchmark_dirs NOTFOUND)
  list(GET _benchmark_dirs 0 _benchmark_dir)
  if(NOT EXISTS "${_benchmark_dir}/CMakeLists.txt")
    message(FATAL_ERROR "No Google Benchmark source under ${EXSHELL_DEB_SOURCES}: run scripts/bootstrap.sh --sources")
  endif()
  foreach(_off BENCHMARK_ENABLE_TESTING BENCHMARK_ENABLE_GTEST_TESTS BENCHMARK_ENABLE_INSTALL BENCHMARK_ENABLE_WERROR
          BENCHMARK_INSTALL_DOCS)
    set(${_off} OFF CACHE BOOL "" FORCE)
  endforeach()
  # Debian's patches take the version from the command line, not from git: as its rules do.
  string(REGEX MATCH "[0-9][0-9.]*$" GIT_VERSION "${_benchmark_dir}")
  add_subdirectory(${_benchmark_dir} ${PROJECT_BINARY_DIR}/benchmark EXCLUDE_FROM_ALL SYSTEM)
  target_compile_options(benchmark PRIVATE -w)

  find_package(SDL2 CONFIG)
  return()
endif()
find_path(HTTPLIB_INCLUDE_DIR httplib.h)
# Debian builds the server part into a library; its flags must match the header's.
pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)
find_package(SDL2 CONFIG)        # optional: the live window of the host program
find_package(GTest)
find_package(benchmark)
