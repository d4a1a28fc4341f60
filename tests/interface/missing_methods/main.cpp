// One JVM per process, whose app classes lack the methods native code calls.
#include <gtest/gtest.h>

#include "simulator/launcher/JvmLauncher.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    host::JvmOptions options;
    options.classPath = EXSHELL_BARE_JAR;
    options.extraOptions = {"-Xcheck:jni"};
    // Listing the cases (as ctest's discovery does) needs no JVM.
    if (!::testing::GTEST_FLAG(list_tests) && !host::StartJvm(options))
        return 1;
    return RUN_ALL_TESTS();
}
