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
  # libstdc++ cannot be linked: GoogleTest is built here from the sources Debian ships with it;
  # cpp-httplib and Google Benchmark come only built, so what needs them is left out.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(_gtest gtest gtest_main gmock gmock_main)
    target_compile_options(${_gtest} PRIVATE -w)
  endforeach()
  set(GTest_FOUND TRUE)
  find_package(SDL2 CONFIG)
  return()
endif()
find_path(HTTPLIB_INCLUDE_DIR httplib.h)
# Debian builds the server part into a library; its flags must match the header's.
pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)
find_package(SDL2 CONFIG)        # optional: the live window of the host program
find_package(GTest)
find_package(benchmark)
