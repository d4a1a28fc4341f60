#include "exshell/PublisherSteps.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "update/ContentFormat.h"

namespace exshell {

namespace publish_steps {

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
    for (const auto& dir : plan.directories)
        report->directories.push_back(dir.plan);
}

}  // namespace publish_steps

namespace {

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names)
        text += (text.empty() ? "" : ", ") + n;
    return text;
}

}  // namespace

std::vector<std::string> ReportText(const PublishReport& r) {
    std::vector<std::string> lines;
    const std::string out = r.outDir + "/";
    if (r.dryRun)
        lines.push_back("dry run: nothing is written");
    if (!r.signedWith.empty())
        lines.push_back("signing with public key " + r.signedWith);
    if (r.haveScripts) {
        std::string line = "scripts: " + out + r.package + " (" + std::to_string(r.scripts) + " scripts, " +
                           std::to_string(r.packageBytes) + " bytes, md5 " + r.md5 + "), ";
        if (r.oldMd5.empty())
            line += "new";
        else if (r.oldMd5 == r.md5)
            line += "unchanged";
        else
            line += "changed from md5 " + r.oldMd5;
        lines.push_back(line + "; descriptor " + out + r.descriptor);
    }
    for (const auto& d : r.directories) {
        std::string line = std::string(content_format::kResourceFolder) + "/" + d.name + ": version ";
        if (!d.oldVersion)
            line += std::to_string(d.version) + " (new)";
        else if (d.oldVersion != d.version)
            line += std::to_string(d.oldVersion) + " -> " + std::to_string(d.version);
        else
            line += std::to_string(d.version);
        line += ", " + std::to_string(d.files) + " files";
        if (!d.isChanged())
            line += ", unchanged";
        if (!d.added.empty())
            line += "; added " + Joined(d.added);
        if (!d.changed.empty())
            line += "; changed " + Joined(d.changed);
        if (!d.removed.empty())
            line += "; removed " + Joined(d.removed);
        lines.push_back(line);
    }
    if (r.haveResources)
        lines.push_back("catalogue: " + out + r.catalogue + " (url " + r.resourceURL + ")");
    for (const auto& s : r.stale) {
        if (r.pruned)
            lines.push_back((r.dryRun ? "would remove " : "removed ") + out + s);
        else
            lines.push_back("stale " + out + s + " (no longer published; --prune removes it)");
    }
    lines.push_back(std::string(r.dryRun ? "would write " : "wrote ") + std::to_string(r.written.size()) +
                    " files, " + std::to_string(r.kept.size()) + " already up to date");
    return lines;
}

std::string ReportJson(const PublishReport& r, bool ok) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    auto names = [&w](const char* key, const std::vector<std::string>& list) {
        w.Key(key);
        w.StartArray();
        for (const auto& n : list)
            w.String(n.c_str());
        w.EndArray();
    };
    w.StartObject();
    w.Key("status");
    w.String(!ok ? "refused" : r.dryRun ? "planned" : "published");
    w.Key("dry_run");
    w.Bool(r.dryRun);
    if (!ok) {
        w.Key("error");
        w.String(r.error.c_str());
    }
    names("warnings", r.warnings);
    if (ok) {
        w.Key("out");
        w.String(r.outDir.c_str());
        w.Key("signed_with");
        if (r.signedWith.empty())
            w.Null();
        else
            w.String(r.signedWith.c_str());
        w.Key("scripts");
        if (r.haveScripts) {
            w.StartObject();
            w.Key("package");
            w.String(r.package.c_str());
            w.Key("descriptor");
            w.String(r.descriptor.c_str());
            w.Key("old_md5");
            if (r.oldMd5.empty())
                w.Null();
            else
                w.String(r.oldMd5.c_str());
            w.Key("md5");
            w.String(r.md5.c_str());
            w.Key("changed");
            w.Bool(r.oldMd5 != r.md5);
            w.Key("files");
            w.Uint64(r.scripts);
            w.Key("bytes");
            w.Uint64(r.packageBytes);
            w.EndObject();
        } else {
            w.Null();
        }
        w.Key("catalogue");
        if (r.haveResources) {
            w.StartObject();
            w.Key("name");
            w.String(r.catalogue.c_str());
            w.Key("url");
            w.String(r.resourceURL.c_str());
            w.EndObject();
        } else {
            w.Null();
        }
        w.Key("directories");
        w.StartArray();
        for (const auto& d : r.directories) {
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
            names("added", d.added);
            names("changed_files", d.changed);
            names("removed", d.removed);
            w.EndObject();
        }
        w.EndArray();
        names("written", r.written);
        names("kept", r.kept);
        names("stale", r.stale);
        w.Key("pruned");
        w.Bool(r.pruned);
    }
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace exshell
