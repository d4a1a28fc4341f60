/*
 * Turns the command line of "exshell publish" into a PublishOptions, runs Publish() and prints its
 * report. Parsing stops at the first bad argument; rules that span several options wait for
 * Misused(), because options may come in any order. Nothing is published until both have passed.
 * Afterwards warnings go to standard error, and the result goes to standard output as text or,
 * with --json, as a document, with the text moved to standard error.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "exshell/Cli.h"
#include "exshell/Publisher.h"
#include "update/ReleaseChoice.h"

namespace exshell {

namespace {

// Nothing ties this text to the parser: an option added to or changed in PublishCommand has to be
// edited here by hand as well.
const char kHelp[] =
    "usage: exshell publish PROJECT.json --out DIR [--url URL] [--encrypt] [--key KEY]\n"
    "                      [--sign-key KEYFILE [--new-key] [--expires DURATION] | --unsigned]\n"
    "                      [--dry-run] [--json]\n"
    "                      [--prune] [--strict] [--min-shell N] [--allow-unknown]\n"
    "                      [--channel CHANNEL] [--rollout P]\n"
    "\n"
    "Builds the tree a content server serves from a content project (docs/content-server.md\n"
    "describes the project file and the tree). Everything goes below DIR/VERSION/: the script\n"
    "package and its descriptor, the resource catalogue and one folder per resource directory.\n"
    "A directory's version comes from its files alone (names and digests), so the same content\n"
    "gives the same version into any folder; the package's name carries its digest. Files whose\n"
    "bytes are already there are not rewritten.\n"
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
    "                Signed files carry a \"serial\", raised whenever the file changes, which\n"
    "                devices use to refuse older content; each directory gains a signed\n"
    "                lists.json (sizes and SHA-256), bound with the lists by the catalogue\n"
    "  --new-key     sign although DIR/VERSION/ holds .sig files made with another key\n"
    "  --expires DURATION\n"
    "                signed files expire that long after now (30d, 12h, 2w; units s m h d w):\n"
    "                devices refuse them afterwards, so publish again before then\n"
    "  --unsigned    publish unsigned although DIR/VERSION/ holds .sig files (they are removed)\n"
    "  --dry-run     write nothing; print the plan: per directory the files added, changed\n"
    "                and removed with the old and new version, the package's digests\n"
    "  --json        print the plan or result as one JSON document on standard output (the\n"
    "                text goes to standard error); keys in docs/command-line.md\n"
    "  --prune       remove files of DIR/VERSION/ that are no longer published, and list them\n"
    "  --strict      refuse (exit 1, nothing written) when there is any warning, for CI\n"
    "  --min-shell N the lowest shell API level the release needs (\"min_shell\" in the descriptor\n"
    "                and the catalogue): devices with a content key and a lower level keep what\n"
    "                they have\n"
    "  --channel CHANNEL\n"
    "                publish into DIR/CHANNEL/VERSION/, which devices whose init.json lists the\n"
    "                channel in \"channels\" and follow it fetch (docs/deploying.md)\n"
    "  --rollout P   a staged rollout to P percent of the devices (0 to 100): the release the folder\n"
    "                serves now stays as the one the other devices take; 'exshell rollout' changes P\n"
    "  --allow-unknown publish scripts that name a bridge command, module function or engine\n"
    "                binding the target shell level (N, else this shell's) does not offer, with a\n"
    "                warning per use instead of a refusal\n"
    "\n"
    "Refused, naming the file: resource files with white space in their names, a leading \"/\" or\n"
    "a \"..\" segment, and empty resource files; a link in the project that leads out of its\n"
    "folder; a symbolic link in DIR/VERSION/ where publishing writes (it never writes through\n"
    "one); a signed DIR/VERSION/ published unsigned without --unsigned, or signed with another\n"
    "key without --new-key (naming the .sig files); a link loop, a dangling link and a folder\n"
    "link leading out of the project; a Lua file that does not compile (its line and message); a \"url\" "
    "that is not an\n"
    "absolute http:// or https:// address; a script naming what the target shell level lacks\n"
    "(its file and line), unless --allow-unknown. Empty script files, a script package without\n"
    "ex/main.lua, a plain http address off loopback and a key the project file does not know\n"
    "(named with the nearest known key) give a warning.\n"
    "\n"
    "Exit status: 0 published (or planned), 1 refused with the reason, 2 bad usage.\n";

// Long work shows how far it got, on a terminal only: a CI log keeps no carriage returns.
class ProgressLine {
  public:
    // Takes the running total, not an increment. Each shown line starts with a carriage return and
    // has no newline, so it overwrites the one before, and end() has to finish it.
    void update(uint64_t bytes) {
        constexpr uint64_t kMiB = 1024 * 1024;
        // Small jobs stay silent, and later calls print only after a further MiB. With totals of
        // 4.5, 5.2 and 6 MiB, the first prints "4 MiB" and sets next_ to 5.5 MiB, the second is
        // skipped, and the third prints "6 MiB".
        if (bytes < 4 * kMiB || bytes < next_)
            return;
        next_ = bytes + kMiB;
        std::fprintf(stderr, "\rexshell publish: %llu MiB read and written",
                     static_cast<unsigned long long>(bytes / kMiB));
        // The line has no newline, so it is pushed out explicitly.
        std::fflush(stderr);
        shown_ = true;
    }
    // Moves off the progress line so that later messages start on their own; prints nothing when
    // no progress was shown.
    void end() {
        if (shown_)
            std::fputs("\n", stderr);
    }

  private:
    uint64_t next_ = 0;
    bool shown_ = false;
};

// What is missing from or contradicts itself in the options, or nullptr.
const char* Misused(const PublishOptions& options) {
    // The first test that fails gives the message, so a call with no arguments hears about the
    // project file, not the output folder.
    if (options.projectFile.empty())
        return "no project file given";
    if (options.outDir.empty())
        return "no output folder given (--out DIR)";
    if (options.allowUnsigned && !options.signKey.empty())
        return "--unsigned and --sign-key contradict each other";
    if (options.newKey && options.signKey.empty())
        return "--new-key needs --sign-key";
    // Any value from 0 up counts as a given rollout, so --rollout 0 conflicts with --prune too.
    if (options.prune && options.rollout >= 0)
        return "--prune would remove the previous release a --rollout keeps";
    if (options.expiresIn > 0 && options.signKey.empty())
        return "--expires needs --sign-key";
    return nullptr;
}

}  // namespace

int PublishCommand(const std::vector<std::string>& args) {
    PublishOptions options;
    bool json = false;
    // Options without a value. Each row points at the flag it sets, so a new one needs only a row
    // here, and repeating one changes nothing.
    const std::pair<const char*, bool*> switches[] = {
        {"--encrypt", &options.encrypt},
        {"--dry-run", &options.dryRun},
        {"--prune", &options.prune},
        {"--strict", &options.strict},
        {"--unsigned", &options.allowUnsigned},
        {"--allow-unknown", &options.allowUnknown},
        {"--new-key", &options.newKey},
        {"--json", &json},
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto on = std::find_if(std::begin(switches), std::end(switches),
                                     [&a](const auto& s) { return a == s.first; });
        if (on != std::end(switches)) {
            *on->second = true;
        } else if (IsHelp(a)) {
            // Help wins over whatever follows it, but a bad argument before it has already ended
            // the run with a usage error.
            std::fputs(kHelp, stdout);
            return kExitOk;
        } else if (a == "--out" || a == "--url" || a == "--key" || a == "--sign-key") {
            // The value is taken as it stands, even when it looks like an option: "--out --json"
            // names a folder "--json". When an option is repeated, the last value stays.
            if (i + 1 >= args.size())
                return UsageError("publish", a + " needs a value");
            // The conditional chain yields a reference to the chosen field, which is then
            // assigned; --key is the case left over at its end.
            const std::string& v = args[++i];
            (a == "--out"        ? options.outDir
             : a == "--url"      ? options.url
             : a == "--sign-key" ? options.signKey
                                 : options.key) = v;
        } else if (a == "--channel") {
            // The bounds test must come first, since it keeps args[i + 1] within the vector. The
            // name is checked before i moves on, so the index advances only for an accepted value.
            if (i + 1 >= args.size() || !release_choice::IsChannelName(args[i + 1]))
                return UsageError("publish", "--channel needs a channel name (letters, digits, - and _)");
            options.channel = args[++i];
        } else if (a == "--rollout") {
            // Here ++i sits inside the condition: it runs only when a value exists, and it steps
            // over that value so the loop does not read it as the project file.
            if (i + 1 >= args.size() || !ParsePercent(args[++i], &options.rollout))
                return UsageError("publish", "--rollout needs a whole number from 0 to 100");
        } else if (a == "--min-shell") {
            if (i + 1 >= args.size() || !ParseShellLevel(args[++i], &options.minShell))
                return UsageError("publish", "--min-shell needs a whole number of 1 or more");
        } else if (a == "--expires") {
            if (i + 1 >= args.size() || !ParseDuration(args[++i], &options.expiresIn))
                return UsageError("publish", "--expires needs a duration such as 30d, 12h or 2w");
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is too short to count as an option and falls through to become the
            // project file's name.
            return UsageError("publish", "unknown option '" + a + "'");
        } else if (options.projectFile.empty()) {
            // An empty argument leaves projectFile empty, so a later name can still fill it; if
            // none comes, Misused() reports it missing.
            options.projectFile = a;
        } else {
            return UsageError("publish", "more than one project file given");
        }
    }
    // Checked only after the whole line is read, so "--new-key --sign-key FILE" is as good as the
    // other way round.
    if (const char* wrong = Misused(options))
        return UsageError("publish", wrong);

    ProgressLine progress;
    // The callback holds a reference to progress, which therefore has to live until Publish()
    // returns. When standard error is not a terminal, no callback is set here.
    if (isatty(STDERR_FILENO))
        options.progress = [&progress](uint64_t bytes) { progress.update(bytes); };
    PublishReport report;
    bool ok = Publish(options, &report);
    // Comes before any other output, or the first warning would be appended to the progress line.
    progress.end();
    for (const auto& w : report.warnings)
        std::fprintf(stderr, "exshell publish: warning: %s\n", w.c_str());
    // Printed before the failure check, so a refused run also gives its document, with ok telling
    // the two apart.
    if (json)
        std::fputs(ReportJson(report, ok).c_str(), stdout);
    if (!ok)
        return Failure("publish", report.error);
    // With --json these lines move to standard error, so that standard output holds the JSON
    // document alone and can be piped into a parser.
    for (const auto& l : ReportText(report))
        std::fprintf(json ? stderr : stdout, "%s\n", l.c_str());
    // Printed only when the report carries a release, on the same stream as the text above.
    if (!report.release.empty())
        std::fprintf(json ? stderr : stdout, "%s\n", RolloutReach(report.release, options.rollout).c_str());
    return kExitOk;
}

}  // namespace exshell
