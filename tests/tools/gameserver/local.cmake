target_link_libraries(${EXSHELL_TARGET} PRIVATE exshell_tools)
if(EXSHELL_SANITIZE MATCHES "undefined")
  # One test cannot run under this sanitizer (see GoesOnAcceptingAfterRunningOutOfDescriptors).
  target_compile_definitions(${EXSHELL_TARGET} PRIVATE EXSHELL_UNDEFINED_SANITIZER=1)
endif()
