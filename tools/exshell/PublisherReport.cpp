/*
 * Carries the results of a publish from the plan into a PublishReport and renders that report
 * twice: as lines for a person and as one JSON object for a program. FillReport copies what the
 * plan knows; the written, kept and stale names, the output folder and the dry-run flag are not
 * set here and have to be in the report before it is rendered. ReportText and ReportJson only read
 * the report and return strings. An empty old digest or an old version of 0 stands for nothing
 * published before: "new" in the text, null in the JSON.
 */
#include "exshell/PublisherSteps.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "update/ContentFormat.h"

namespace exshell {

namespace publish_steps {

// The package fields and the catalogue name are set only when the plan has that part, so a reader
// of the report checks haveScripts or haveResources first.
void FillReport(const Plan& plan, PublishReport* report) {
    report->haveScripts = plan.haveScripts;
    if (plan.haveScripts) {
        report->package = plan.packageName;
        report->descriptor = plan.descriptorName;
        report->oldMd5 = plan.oldMd5;
        report->md5 = plan.packageMd5;
        report->scripts = plan.scripts.size();
        report->packageBytes = plan.packageBytes.size();
    }
    report->haveResources = plan.haveResources;
    if (plan.haveResources)
        report->catalogue = plan.catalogueName;
    // Appends to the report's list, so a second call on the same report would list the directories
    // twice.
    for (const auto& dir : plan.directories)
        report->directories.push_back(dir.plan);
}

}  // namespace publish_steps

namespace {

// The separator goes in front of a name once the text holds something: {"a", "b"} gives "a, b",
// and an empty list gives "".
std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names)
        text += (text.empty() ? "" : ", ") + n;
    return text;
}

// `out` must already end in "/", since the names are put straight after it.
std::string ScriptsLine(const PublishReport& r, const std::string& out) {
    std::string line = "scripts: " + out + r.package + " (" + std::to_string(r.scripts) + " scripts, " +
                       std::to_string(r.packageBytes) + " bytes, md5 " + r.md5 + "), ";
    // The empty digest is tested first; otherwise a first publish would read as changed from an
    // md5 that is not there.
    if (r.oldMd5.empty())
        line += "new";
    else if (r.oldMd5 == r.md5)
        line += "unchanged";
    else
        line += "changed from md5 " + r.oldMd5;
    return line + "; descriptor " + out + r.descriptor;
}

// Old version 0 and new version 1 give "version 1 (new)", 3 and 4 give "version 3 -> 4", and 4 and
// 4 give just "version 4".
std::string DirectoryLine(const DirectoryPlan& d) {
    std::string line = std::string(content_format::kResourceFolder) + "/" + d.name + ": version ";
    if (!d.oldVersion)
        line += std::to_string(d.version) + " (new)";
    else if (d.oldVersion != d.version)
        line += std::to_string(d.oldVersion) + " -> " + std::to_string(d.version);
    else
        line += std::to_string(d.version);
    line += ", " + std::to_string(d.files) + " files";
    // Decided by isChanged(), not by the version comparison above.
    if (!d.isChanged())
        line += ", unchanged";
    // Empty lists leave no trace in the text, while the JSON writes them as empty arrays.
    if (!d.added.empty())
        line += "; added " + Joined(d.added);
    if (!d.changed.empty())
        line += "; changed " + Joined(d.changed);
    if (!d.removed.empty())
        line += "; removed " + Joined(d.removed);
    return line;
}

// A file in the output folder that this publish no longer writes: removed, or named for --prune.
std::string StaleLine(const PublishReport& r, const std::string& path) {
    // Without pruning the file stays in either case, so the dry run matters only to the wording
    // here.
    if (r.pruned)
        return (r.dryRun ? "would remove " : "removed ") + path;
    return "stale " + path + " (no longer published; --prune removes it)";
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Needs an object open in the writer. An empty list still gives its key and [], so a program can
// loop over it without checking.
void WriteNames(JsonWriter& w, const char* key, const std::vector<std::string>& list) {
    w.Key(key);
    w.StartArray();
    for (const auto& n : list)
        w.String(n.c_str());
    w.EndArray();
}

// Serves "old_md5" and "signed_with", where an empty value means no earlier package or an unsigned
// publish.
void WriteStringOrNull(JsonWriter& w, const char* key, const std::string& value) {
    w.Key(key);
    if (value.empty())
        w.Null();
    else
        w.String(value.c_str());
}

void WriteScripts(JsonWriter& w, const PublishReport& r) {
    w.Key("scripts");
    if (!r.haveScripts) {
        w.Null();
        return;
    }
    w.StartObject();
    w.Key("package");
    w.String(r.package.c_str());
    w.Key("descriptor");
    w.String(r.descriptor.c_str());
    WriteStringOrNull(w, "old_md5", r.oldMd5);
    w.Key("md5");
    w.String(r.md5.c_str());
    w.Key("changed");
    // Also true on a first publish, as the empty old digest differs from the new one; "old_md5"
    // being null tells the two cases apart.
    w.Bool(r.oldMd5 != r.md5);
    w.Key("files");
    w.Uint64(r.scripts);
    w.Key("bytes");
    w.Uint64(r.packageBytes);
    w.EndObject();
}

void WriteCatalogue(JsonWriter& w, const PublishReport& r) {
    w.Key("catalogue");
    if (!r.haveResources) {
        w.Null();
        return;
    }
    w.StartObject();
    w.Key("name");
    w.String(r.catalogue.c_str());
    w.Key("url");
    w.String(r.resourceURL.c_str());
    w.EndObject();
}

void WriteDirectory(JsonWriter& w, const DirectoryPlan& d) {
    w.StartObject();
    w.Key("name");
    w.String(d.name.c_str());
    w.Key("old_version");
    if (d.oldVersion)
        w.Int(d.oldVersion);
    else
        w.Null();
    w.Key("version");
    w.Int(d.version);
    w.Key("changed");
    w.Bool(d.isChanged());
    w.Key("files");
    w.Uint64(d.files);
    WriteNames(w, "added", d.added);
    // Not called "changed" like the text's list, because that key already holds the flag in this
    // object.
    WriteNames(w, "changed_files", d.changed);
    WriteNames(w, "removed", d.removed);
    w.EndObject();
}

// What a successful publish (or plan) did; a refused one reports only its error and warnings.
void WriteOutcome(JsonWriter& w, const PublishReport& r) {
    w.Key("out");
    w.String(r.outDir.c_str());
    WriteStringOrNull(w, "signed_with", r.signedWith);
    WriteScripts(w, r);
    WriteCatalogue(w, r);
    w.Key("directories");
    w.StartArray();
    for (const auto& d : r.directories)
        WriteDirectory(w, d);
    w.EndArray();
    WriteNames(w, "written", r.written);
    WriteNames(w, "kept", r.kept);
    WriteNames(w, "stale", r.stale);
    // Tells how to read "stale": when true, those files were removed (or would be, in a dry run);
    // when false, they are still in place.
    w.Key("pruned");
    w.Bool(r.pruned);
}

}  // namespace

// Takes no success flag and leaves out the error and the warnings, so a caller has to show those
// itself.
std::vector<std::string> ReportText(const PublishReport& r) {
    std::vector<std::string> lines;
    const std::string out = r.outDir + "/";
    if (r.dryRun)
        lines.push_back("dry run: nothing is written");
    if (!r.signedWith.empty())
        lines.push_back("signing with public key " + r.signedWith);
    if (r.haveScripts)
        lines.push_back(ScriptsLine(r, out));
    for (const auto& d : r.directories)
        lines.push_back(DirectoryLine(d));
    if (r.haveResources)
        lines.push_back("catalogue: " + out + r.catalogue + " (url " + r.resourceURL + ")");
    for (const auto& s : r.stale)
        lines.push_back(StaleLine(r, out + s));
    lines.push_back(std::string(r.dryRun ? "would write " : "wrote ") + std::to_string(r.written.size()) +
                    " files, " + std::to_string(r.kept.size()) + " already up to date");
    return lines;
}

// `ok` outranks the dry run: a dry run that was refused has the status "refused", not "planned".
std::string ReportJson(const PublishReport& r, bool ok) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("status");
    w.String(!ok ? "refused" : r.dryRun ? "planned" : "published");
    w.Key("dry_run");
    w.Bool(r.dryRun);
    // "error" exists only in a refused report, whereas "warnings" is written in both cases.
    if (!ok) {
        w.Key("error");
        w.String(r.error.c_str());
    }
    WriteNames(w, "warnings", r.warnings);
    if (ok)
        WriteOutcome(w, r);
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace exshell
