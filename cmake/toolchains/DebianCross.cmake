# Shared part of the cross toolchains: Debian's cross compiler for EXSHELL_CROSS_TRIPLE, the
# multi-arch libraries of that architecture (/usr/lib/<triple>), and qemu-user to run what is built,
# so ctest runs the tests and benchmarks as they are. The including file sets the triple, the
# processor, the qemu program and the Debian architecture name.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${EXSHELL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${EXSHELL_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${EXSHELL_CROSS_TRIPLE})

# Programs (javac, readelf, the format tools) are the build machine's; libraries and headers come
# from the multi-arch folders, which the default search finds through CMAKE_LIBRARY_ARCHITECTURE.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads only the target's .pc files (and the architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${EXSHELL_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The JNI headers and libjvm of the target's JDK; javac stays the build machine's.
set(EXSHELL_TARGET_JAVA_HOME /usr/lib/jvm/java-17-openjdk-${EXSHELL_CROSS_DEBIAN_ARCH})

# The programs run on the multi-arch C library (/lib/<triple>), the one the target's libraries
# and its JDK are built with. The cross compiler's own copy under /usr/<triple> is another Debian
# revision: its dynamic loader with the multi-arch libc hangs at the first new thread.
set(CMAKE_CROSSCOMPILING_EMULATOR ${EXSHELL_CROSS_QEMU} -L /)
