// Creates the process's one JVM for the host program and the JNI tests, with the app's Java
// classes on the class path. Then, as on a device, the Java side loads the core library with
// System.loadLibrary, whose load hook keeps the JavaVM and calls the library entry; then the
// natives of the host's own app class are registered (simulator/jni/HostAppGlue.h).
#pragma once

#include <string>
#include <vector>

#include <jni.h>

namespace host {

struct JvmOptions {
    std::vector<std::string> extraOptions;  // e.g. "-Dexshell.deviceId=..." or "-Xcheck:jni"
    std::string classPath;                  // default: the built classes (unpacked jar)
    std::string libraryDir;                 // default: the folder of the core library
};

// Creates the JVM once (later calls return the same VM) and loads the core library through Java.
JavaVM* StartJvm(const JvmOptions& options = {});

}  // namespace host
