# The "@S" commands talk to the game server of the host program's library.
target_link_libraries(${EXSHELL_TARGET} PRIVATE exshell_tools)
