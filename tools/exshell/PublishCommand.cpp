#include <cstdio>
#include <string>
#include <vector>

#include "exshell/Cli.h"
#include "exshell/Publisher.h"

namespace exshell {

namespace {

const char kHelp[] =
    "usage: exshell publish PROJECT.json --out DIR [--url URL] [--encrypt] [--key KEY]\n"
    "                      [--sign-key KEYFILE]\n"
    "\n"
    "Builds the tree a content server serves from a content project (docs/content-server.md\n"
    "describes the project file and the tree). Everything goes below DIR/VERSION/: the script\n"
    "package and its descriptor, the resource catalogue and one folder per resource directory.\n"
    "Publishing again over earlier output keeps a directory's version while its files are the\n"
    "same and raises it by one when they changed.\n"
    "\n"
    "  --out DIR     the folder to serve (created when missing)\n"
    "  --url URL     the server's address as devices reach it, the \"url\" of init/init.json\n"
    "                (default: \"url\" in the project file)\n"
    "  --encrypt     encrypt the .lua files of the script package\n"
    "  --key KEY     key for encrypted scripts (default: the key this build was made with)\n"
    "  --sign-key KEYFILE\n"
    "                sign the descriptor, the catalogue and each \"lists\" with the private key of\n"
    "                'exshell keygen' (a FILE.sig beside each) and add \"sha256\" to the descriptor;\n"
    "                devices whose init.json names the public key accept only signed content\n"
    "\n"
    "Refused, naming the file: resource files with white space in their names, a leading \"/\" or\n"
    "a \"..\" segment, and empty resource files; a link in the project that leads out of its\n"
    "folder; a symbolic link in DIR/VERSION/ where publishing writes (it never writes through\n"
    "one). Empty script files and a script package without ex/main.lua give a warning.\n";

}  // namespace

int PublishCommand(const std::vector<std::string>& args) {
    PublishOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) {
            std::fputs(kHelp, stdout);
            return kExitOk;
        } else if (a == "--out" || a == "--url" || a == "--key" || a == "--sign-key") {
            if (i + 1 >= args.size())
                return UsageError("publish", a + " needs a value");
            const std::string& v = args[++i];
            (a == "--out"        ? options.outDir
             : a == "--url"      ? options.url
             : a == "--sign-key" ? options.signKey
                                 : options.key) = v;
        } else if (a == "--encrypt") {
            options.encrypt = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("publish", "unknown option '" + a + "'");
        } else if (options.projectFile.empty()) {
            options.projectFile = a;
        } else {
            return UsageError("publish", "more than one project file given");
        }
    }
    if (options.projectFile.empty())
        return UsageError("publish", "no project file given");
    if (options.outDir.empty())
        return UsageError("publish", "no output folder given (--out DIR)");

    PublishReport report;
    bool ok = Publish(options, &report);
    for (const auto& w : report.warnings)
        std::fprintf(stderr, "exshell publish: warning: %s\n", w.c_str());
    if (!ok)
        return Failure("publish", report.error);
    for (const auto& l : report.lines)
        std::printf("%s\n", l.c_str());
    return kExitOk;
}

}  // namespace exshell
