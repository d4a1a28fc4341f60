# The JVM, the launcher, and a jar of the tests' own Java helpers beside the app's jar.
file(GLOB _bridge_probe_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/java/exshell/bridgeprobe/*.java)
add_jar(exshell_bridge_probe_java SOURCES ${_bridge_probe_sources} INCLUDE_JARS exshell_java
        OUTPUT_NAME exshell-bridge-probe OUTPUT_DIR ${PROJECT_BINARY_DIR}/java)
add_dependencies(${EXSHELL_TARGET} exshell_bridge_probe_java exshell_java)
target_link_libraries(${EXSHELL_TARGET} PRIVATE exshell_launcher)
target_compile_definitions(${EXSHELL_TARGET} PRIVATE
    EXSHELL_BRIDGE_PROBE_JAR="${PROJECT_BINARY_DIR}/java/exshell-bridge-probe.jar")
