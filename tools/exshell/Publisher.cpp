#include "exshell/Publisher.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "exshell/FileIo.h"
#include "exshell/PublisherSteps.h"
#include "update/ContentFormat.h"
#include "update/ReleaseChoice.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace exshell {

using publish_steps::CheckOutput;
using publish_steps::CheckSignedTree;
using publish_steps::FillReport;
using publish_steps::Meter;
using publish_steps::OldPackageMd5;
using publish_steps::Output;
using publish_steps::Plan;
using publish_steps::PlanResources;
using publish_steps::PlanScripts;
using publish_steps::Project;
using publish_steps::Prune;
using publish_steps::ReadProject;
using publish_steps::ReadSigningKey;
using publish_steps::StaleNames;
using publish_steps::WriteResources;
using publish_steps::WriteScripts;

namespace {

// A rollout keeps what the folder serves now as the previous release; without it there is nothing
// for a device outside the rollout to take.
bool PlanRollout(const PublishOptions& options, const fs::path& out, Plan* plan, PublishReport* report) {
    std::vector<std::pair<std::string, int>> dirs;
    for (const auto& d : plan->directories)
        dirs.emplace_back(d.plan.name, d.plan.version);
    plan->rolloutPercent = options.rollout;
    plan->release = publish_steps::ReleaseName(plan->haveScripts ? plan->packageMd5 : "", dirs);
    report->release = plan->release;
    std::string current;
    auto previous = [&](const std::string& name, std::string* text) {
        const fs::path path = out / name;
        if (!ReadWholeFile(path.string(), &current)) {
            report->error = "--rollout: '" + path.string() +
                            "' is missing: there is no previous release for devices outside the rollout";
            return false;
        }
        if (publish_steps::PreviousOf(current, text))
            return true;
        report->error = "--rollout: '" + path.string() + "' is not a JSON object";
        return false;
    };
    if (plan->haveScripts && !previous(plan->descriptorName, &plan->previousDescriptor))
        return false;
    if (plan->haveResources) {
        if (!previous(plan->catalogueName, &plan->previousCatalogue))
            return false;
        // Taken from a release out in full, the previous catalogue lost its "rollout": the previous
        // descriptor, which bound the bytes served, binds the ones a device outside now reads.
        if (plan->haveScripts)
            publish_steps::RebindCatalogue(
                content_signature::Sha256Hex(current.data(), current.size()),
                content_signature::Sha256Hex(plan->previousCatalogue.data(), plan->previousCatalogue.size()),
                &plan->previousDescriptor);
        plan->resFolder = "releases/" + plan->release + "/" + content_format::kResourceFolder;
    }
    return true;
}

}  // namespace

// The steps in order: read the project, plan the package and the directories against the old
// tree, check the output, write, and prune.
bool Publish(const PublishOptions& options, PublishReport* report) {
    Meter meter{options.progress};
    Project project;
    project.meter = &meter;
    Plan plan;
    plan.minShell = options.minShell;
    report->dryRun = options.dryRun;
    if (!ReadProject(options, &project, &plan, report) || !PlanScripts(options, project, &plan, report))
        return false;
    const std::string folder = release_choice::ReleaseFolder(options.channel, plan.version);
    const fs::path out = (fs::path(options.outDir) / folder).parent_path();
    report->outDir = out.string();
    if (!PlanResources(project, out, &plan, report))
        return false;
    if (options.rollout >= 0 && !PlanRollout(options, out, &plan, report))
        return false;
    const std::string resourceURL = project.url + "/" + folder + plan.resFolder + "/";
    if (!plan.haveScripts && !plan.haveResources) {
        report->error = project.where + ": neither \"scripts\" nor \"resources\" is given";
        return false;
    }
    if (plan.haveScripts)
        plan.oldMd5 = OldPackageMd5(out / plan.descriptorName);
    if (plan.haveResources)
        report->resourceURL = resourceURL;
    FillReport(plan, report);
    if (options.strict && !report->warnings.empty()) {
        report->error = "--strict: " + std::to_string(report->warnings.size()) +
                        (report->warnings.size() == 1 ? " warning" : " warnings") + ", nothing published";
        return false;
    }
    if (!ReadSigningKey(options, &plan, report))
        return false;
    if (!CheckSignedTree(options, plan, out, &report->error) ||
        !CheckOutput(plan, out, options.prune, &report->error))
        return false;
    if (!plan.secretKey.empty()) {
        plan.treeSerial = TreeSerial(out.string());
        if (options.expiresIn > 0) {
            const long long now = options.now != 0 ? options.now : static_cast<long long>(std::time(nullptr));
            plan.expires = content_format::FormatTime(now + options.expiresIn);
        }
    }
    report->stale = StaleNames(plan, out);
    // Everything is sound: write. The package goes before its descriptor, each directory's files
    // before its "lists" and "version", and the catalogue last, so a device that looks while this
    // runs finds the previous state or a consistent new one (a signed descriptor, which binds the
    // catalogue, comes after the resources). Stale files go only after that: the
    // old package stays until no descriptor names it.
    const Output output{out, options.dryRun, &meter, report};
    // Signed, the descriptor binds the catalogue: the resources go first, the descriptor last.
    std::string catalogue;
    const bool bindCatalogue = !plan.secretKey.empty() && plan.haveResources;
    if (bindCatalogue && !WriteResources(plan, output, resourceURL, &catalogue))
        return false;
    const std::string catalogueSha256 =
        bindCatalogue ? content_signature::Sha256Hex(catalogue.data(), catalogue.size()) : "";
    if (plan.haveScripts && !WriteScripts(plan, output, catalogueSha256))
        return false;
    if (plan.haveResources && !bindCatalogue && !WriteResources(plan, output, resourceURL))
        return false;
    std::sort(report->written.begin(), report->written.end());
    std::sort(report->kept.begin(), report->kept.end());
    report->pruned = options.prune;
    return !options.prune || options.dryRun || Prune(report->stale, out, &report->error);
}

}  // namespace exshell
