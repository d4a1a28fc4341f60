// One JVM per process: created once here, before any test runs, with the app's classes and the
// tests' own Java helpers on the class path.
#include <gtest/gtest.h>

#include "simulator/launcher/JvmLauncher.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    host::JvmOptions options;
    options.classPath = std::string(EXSHELL_JAR) + ":" + EXSHELL_PROBE_JAR;
    options.extraOptions = {"-Xcheck:jni", "-Dexshell.deviceId=test-device-\xF0\x9F\x8E\xB2"};
    // Listing the cases (as ctest's discovery does) needs no JVM.
    if (!::testing::GTEST_FLAG(list_tests) && !host::StartJvm(options))
        return 1;
    return RUN_ALL_TESTS();
}
