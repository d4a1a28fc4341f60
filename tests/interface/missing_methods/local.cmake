# A JVM whose class path holds only a jar of the app's classes with the methods native code calls
# taken out.
file(GLOB_RECURSE _bare_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/java/*.java)
add_jar(exshell_bare_java SOURCES ${_bare_sources} OUTPUT_NAME exshell-bare OUTPUT_DIR ${PROJECT_BINARY_DIR}/java)
add_dependencies(${EXSHELL_TARGET} exshell_bare_java)
target_link_libraries(${EXSHELL_TARGET} PRIVATE exshell_launcher)
target_compile_definitions(${EXSHELL_TARGET} PRIVATE EXSHELL_BARE_JAR="${PROJECT_BINARY_DIR}/java/exshell-bare.jar")
