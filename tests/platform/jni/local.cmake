# The JVM, the launcher, and a jar of the tests' own Java helpers beside the app's jar.
file(GLOB _probe_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/java/exshell/probe/*.java)
add_jar(exshell_jni_probe_java SOURCES ${_probe_sources} OUTPUT_NAME exshell-jni-probe
        OUTPUT_DIR ${PROJECT_BINARY_DIR}/java)
add_dependencies(${EXSHELL_TARGET} exshell_jni_probe_java exshell_java)
target_link_libraries(${EXSHELL_TARGET} PRIVATE exshell_launcher)
target_compile_definitions(${EXSHELL_TARGET} PRIVATE
    EXSHELL_PROBE_JAR="${PROJECT_BINARY_DIR}/java/exshell-jni-probe.jar")
