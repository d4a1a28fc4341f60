/*
 * Describes five ways of failing file operations as a table and applies them to a
 * FaultyFileSystem, using the same choice of counter for reading the tally and for placing the
 * fault.
 */
#include "support/FaultSweep.h"

namespace testing_support {

using Op = FaultyFileSystem::Op;

// Where allMutations is true, op is not consulted.
const FaultSweep kFaultSweeps[5] = {
    {"writes", Op::Write, false, false},
    {"renames", Op::Rename, false, false},
    {"reads", Op::Read, false, false},
    {"all mutations", Op::Write, true, false},
    {"writes from then on", Op::Write, false, true},
};

int FaultSweep::countIn(const FaultyFileSystem& counted) const {
    return allMutations ? counted.mutations() : counted.count(op);
}

void FaultSweep::arm(FaultyFileSystem& faulty, int n) const {
    if (allMutations)
        faulty.failNthMutation(n, sticky);
    else
        faulty.failNth(op, n, sticky);
}

}  // namespace testing_support
