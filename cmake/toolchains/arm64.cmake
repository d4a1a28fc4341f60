# 64-bit ARM (the phone's arm64-v8a), built with Debian's cross compiler and run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(EXSHELL_CROSS_TRIPLE aarch64-linux-gnu)
set(EXSHELL_CROSS_DEBIAN_ARCH arm64)
set(EXSHELL_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
