target_link_libraries(${EXSHELL_TARGET} PRIVATE exshell_tools)
