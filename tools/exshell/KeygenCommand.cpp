/*
 * Parses the arguments, has WriteNewKeyPair create both key files, then prints the public key
 * alone on standard output, where a script can capture it. All arguments are checked before a key
 * is made, so a usage error leaves no file behind.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "exshell/Cli.h"
#include "exshell/KeyFile.h"

namespace exshell {

namespace {

const char kHelp[] =
    "usage: exshell keygen --out KEYFILE\n"
    "\n"
    "Makes an Ed25519 key pair for signed content (docs/content-update.md). KEYFILE gets the\n"
    "private key, readable by its owner only; KEYFILE.pub gets the public key. The public key is\n"
    "also printed, in base64: it is the value of \"content_pubkey\" in the app's init/init.json.\n"
    "Give the private key to 'exshell publish --sign-key KEYFILE' only: never put it into the app\n"
    "package or the published tree. An existing KEYFILE is never overwritten.\n"
    "\n"
    "  --out KEYFILE  where the private key goes (must not exist yet)\n";

}  // namespace

int KeygenCommand(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) {
            std::fputs(kHelp, stdout);
            return kExitOk;
        } else if (a == "--out") {
            // The next argument is taken as it stands, even when it begins with a dash, and a
            // repeated --out replaces the earlier value.
            if (i + 1 >= args.size())
                return UsageError("keygen", a + " needs a value");
            out = args[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("keygen", "unknown option '" + a + "'");
        } else {
            return UsageError("keygen", "unexpected argument '" + a + "'");
        }
    }
    // Catches both a missing --out and one whose value is an empty string.
    if (out.empty())
        return UsageError("keygen", "no key file given (--out KEYFILE)");
    std::string publicKey, error;
    if (!WriteNewKeyPair(out, &publicKey, &error))
        return Failure("keygen", error);
    std::printf("%s\n", publicKey.c_str());
    return kExitOk;
}

}  // namespace exshell
