/*
 * Runs the image transform over the files named on the command line. The arguments are all checked
 * before the first file is touched, so a bad option or a help request changes nothing. Each file
 * is then read whole, transformed in memory and written back over itself.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exshell/Cli.h"
#include "exshell/FileIo.h"
#include "kiv/ImageDecoder.h"

namespace exshell {

namespace {

const char kHelp[] =
    "usage: exshell scramble FILE...\n"
    "\n"
    "Applies the image transform to each file in place: a plain picture becomes its stored form,\n"
    "a stored one becomes plain again. It is the same transform the game applies when \"img_enc\"\n"
    "is on in init/init.json, and the one \"@U\",\"imageEncryption\" applies. Pictures under init/\n"
    "are always stored plain: do not scramble them.\n";

}  // namespace

int ScrambleCommand(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    for (const auto& a : args) {
        if (IsHelp(a)) {
            std::fputs(kHelp, stdout);
            return kExitOk;
        }
        // A lone "-" has size 1 and so counts as a file name.
        if (a.size() > 1 && a[0] == '-')
            return UsageError("scramble", "unknown option '" + a + "'");
        files.push_back(a);
    }
    if (files.empty())
        return UsageError("scramble", "no file given");
    // A failure sticks: later files are still handled, but their success does not reset the
    // status.
    int status = kExitOk;
    for (const auto& f : files) {
        std::string bytes;
        if (!ReadWholeFile(f, &bytes)) {
            status = Failure("scramble", "cannot read '" + f + "'");
            continue;
        }
        // A file listed twice is transformed twice and ends as it began.
        Kiv::ImageDecoder::Apply(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
        if (!WriteWholeFile(f, bytes)) {
            status = Failure("scramble", "cannot write '" + f + "'");
            continue;
        }
        std::printf("scrambled %s (%zu bytes)\n", f.c_str(), bytes.size());
    }
    return status;
}

}  // namespace exshell
