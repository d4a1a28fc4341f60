# Checks the compiler makes beyond the warnings every build has.

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The lock annotations of platform/core/ThreadSafety.h; g++ has no such analysis.
  add_compile_options(-Wthread-safety)
  # clang also flags character literals as subscripts, which the tests' byte tables use on
  # purpose ('a' is never negative); g++'s -Wall still flags subscripts of char variables.
  add_compile_options(-Wno-char-subscripts)
endif()
