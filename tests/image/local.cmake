# The writer's JPEG code shifts negative values on purpose; it is test-only, so spare it that check.
if(EXSHELL_SANITIZE MATCHES "undefined")
  set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/image/StbWrite.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=shift)
endif()
