// `exshell verify PUBLIC_DIR [--pubkey BASE64]`: a published tree checked the way a device uses it:
// every "lists" digest against its file, "version" against "lists", catalogue names against
// folders, the descriptor against the package, and signatures when a public key is given.
// Plain file work on the calling thread; nothing is kept.
#pragma once

#include <string>
#include <vector>

namespace exshell {

struct VerifyFinding {
    std::string file;     // relative to the folder given, e.g. "1/res/common/lists"
    std::string problem;  // what is wrong and what a device then does
    bool fails = true;    // false for a note: nothing a device uses is wrong
};

// "FILE: PROBLEM", notes as "FILE: note: PROBLEM".
std::string FindingLine(const VerifyFinding& finding);

// Every finding in the tree in `publicDir`: the folder `exshell publish --out` wrote (its version
// folders are checked one by one) or one version folder itself. `publicKey` is empty or the
// 32-byte key (raw) whose signatures every descriptor, catalogue and "lists" must carry.
std::vector<VerifyFinding> VerifyTree(const std::string& publicDir, const std::string& publicKey);

}  // namespace exshell
