// The sweeps of the install fault tests: which file operations a clean run counted, and failing
// the Nth of them in a later run, one sweep after the other.
#pragma once

#include "support/FaultyFileSystem.h"

namespace testing_support {

// One way of failing a file operation. Plain data; any thread.
struct FaultSweep {
    const char* what;
    FaultyFileSystem::Op op;
    bool allMutations;  // every mutating operation counted together instead of `op` alone
    bool sticky;        // from the Nth on, as a full disk fails writes

    // How many operations of this kind the clean run `counted` made: the last N worth failing.
    int countIn(const FaultyFileSystem& counted) const;
    // Makes `faulty` fail the Nth operation of this kind (and, when sticky, every one after it).
    void arm(FaultyFileSystem& faulty, int n) const;
};

// Every write, every rename, every read and every mutating operation in turn, then every write
// from the Nth on.
extern const FaultSweep kFaultSweeps[5];

}  // namespace testing_support
