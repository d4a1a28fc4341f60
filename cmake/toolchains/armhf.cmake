# 32-bit ARMv7 with hardware floating point (the phone's armeabi-v7a): 32-bit size_t, long and,
# on Debian 12, time_t. Built with Debian's cross compiler and run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(EXSHELL_CROSS_TRIPLE arm-linux-gnueabihf)
set(EXSHELL_CROSS_DEBIAN_ARCH armhf)
set(EXSHELL_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
