// `exshell releases PUBLIC_DIR [--reports FILE] [--json]`: the release history of a published
// tree per channel, with the field reports of each release when a report file is given.
#include <cstdio>
#include <string>
#include <vector>

#include "exshell/Cli.h"
#include "exshell/reports/ReleaseHistory.h"
#include "exshell/reports/ReportStore.h"

namespace exshell {

namespace {

const char kHelp[] =
    "usage: exshell releases PUBLIC_DIR [--reports FILE] [--json]\n"
    "\n"
    "Prints the release history of a published tree, per channel: each version folder's current\n"
    "release (serial or version, time, rollout, digests) and the earlier packages it still holds.\n"
    "\n"
    "  --reports FILE   the report file of 'exshell serve --reports': installs, rollbacks and\n"
    "                   refusals per release\n"
    "  --json           one JSON object instead of text\n";

}  // namespace

// Reads the tree first and the report file second, and prints only once both have succeeded, so a
// failure leaves no partial output on stdout.
int ReleasesCommand(const std::vector<std::string>& args) {
    std::string dir, reports;
    bool json = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Arguments are handled from left to right: help wins over mistakes that come after it,
        // but not over one before it.
        if (IsHelp(a)) {
            std::fputs(kHelp, stdout);
            return kExitOk;
        }
        if (a == "--json") {
            json = true;
        } else if (a == "--reports") {
            if (i + 1 >= args.size())
                return UsageError("releases", a + " needs a value");
            // The next argument is taken whatever it looks like, so `--reports --json` names a
            // file called "--json".
            reports = args[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is not an option and is taken as the folder.
            return UsageError("releases", "unknown option '" + a + "'");
        } else if (dir.empty()) {
            dir = a;
        } else {
            return UsageError("releases", "more than one folder given");
        }
    }
    if (dir.empty())
        return UsageError("releases", "no folder given");
    std::vector<Release> releases;
    std::vector<ReportStore::Count> counts;
    std::vector<ReportStore::Point> timeline;
    std::string why;
    if (!ReadReleases(dir, &releases, &why))
        return Failure("releases", why);
    if (!reports.empty()) {
        // The store closes at the end of this block; the rows have been copied into the vectors by
        // then.
        ReportStore store;
        // Only read: a mistyped name must not leave an empty report file behind.
        if (!store.open(reports, false, &why) || !store.counts(&counts, &why) ||
            !store.timeline(&timeline, &why))
            return Failure("releases", why);
        AddCounts(counts, &releases);
    }
    // Without a report file the timeline passed to the JSON is empty. The text form is told
    // whether a file was given, not whether it held reports.
    const std::string out =
        json ? ReleasesJson(releases, timeline) + "\n" : ReleasesText(releases, !reports.empty());
    std::fputs(out.c_str(), stdout);
    return kExitOk;
}

}  // namespace exshell
