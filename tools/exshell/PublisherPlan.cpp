#include "exshell/PublisherSteps.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "exshell/FileIo.h"
#include "exshell/ScriptCompiler.h"
#include "exshell/ScriptScan.h"
#include "exshell/ToolText.h"
#include "host/script/Xxtea.h"
#include "kiv/ImageDecoder.h"
#include "kiv/ShellLevel.h"
#include "update/ContentFormat.h"

namespace fs = std::filesystem;

namespace exshell::publish_steps {

namespace {

// Every entry of the script package gets this time, so an unchanged folder gives the same bytes
// and the same digest, and devices do not download it again.
const time_t kEntryTime = 1262304000;  // 2010-01-01 00:00:00 UTC

bool IsPicture(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    auto ends = [&lower](const char* s) {
        std::string e = s;
        return lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0;
    };
    return ends(".png") || ends(".jpg") || ends(".jpeg");
}

// False, with `why` set, for a name a device can never install: white space splits the "lists"
// file, and a leading "/" or a ".." segment would leave the directory (devices skip such entries).
bool Installable(const std::string& name, std::string* why) {
    switch (content_format::CheckName(name)) {
        case content_format::NameFault::kNone:
            return true;
        case content_format::NameFault::kEmpty:
            *why = "has an empty name";
            return false;
        case content_format::NameFault::kWhiteSpace:
            *why = "has white space in its name";
            return false;
        case content_format::NameFault::kLeadingSlash:
            *why = "begins with \"/\"";
            return false;
        case content_format::NameFault::kDotDotSegment:
            *why = "has a \"..\" segment";
            return false;
    }
    return true;
}

// The previous "lists" of a directory: version and name -> digest.
bool ReadOldLists(const fs::path& path, int* version, std::map<std::string, std::string>* entries) {
    std::string text;
    if (!ReadWholeFile(path.string(), &text))
        return false;
    content_format::Lists lists;
    if (!content_format::ReadLists(text.data(), text.size(), &lists))
        return false;
    *version = lists.version;
    for (const auto& e : lists.entries)
        (*entries)[e.name] = e.md5;
    return *version > 0;
}

bool BuildPackage(Plan* plan, std::string* error) {
    // Folder entries come before the files inside them: the device unpacks in archive order and
    // creates each folder from its own entry.
    std::set<std::string> folders;
    for (const auto& f : plan->scripts) {
        for (size_t slash = f.name.find('/'); slash != std::string::npos;
             slash = f.name.find('/', slash + 1)) {
            folders.insert(f.name.substr(0, slash + 1));
        }
    }
    std::vector<std::pair<std::string, const FileEntry*>> entries;
    entries.reserve(folders.size() + plan->scripts.size());
    for (const auto& d : folders)
        entries.emplace_back(d, nullptr);
    for (const auto& f : plan->scripts)
        entries.emplace_back(f.name, &f);
    // Sorting "a/" before "a/x.lua" puts each folder ahead of its contents.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    zip_source_t* sink = zip_source_buffer_create(nullptr, 0, 0, nullptr);
    if (!sink) {
        *error = "cannot create the script package";
        return false;
    }
    zip_source_keep(sink);
    zip_t* archive = zip_open_from_source(sink, ZIP_TRUNCATE, nullptr);
    if (!archive) {
        zip_source_free(sink);
        *error = "cannot create the script package";
        return false;
    }
    bool ok = true;
    for (const auto& [name, file] : entries) {
        zip_int64_t index;
        if (!file) {
            index = zip_dir_add(archive, name.substr(0, name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = zip_source_buffer(archive, file->bytes.data(), file->bytes.size(), 0);
            index = src ? zip_file_add(archive, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
            if (index < 0 && src)
                zip_source_free(src);
        }
        if (index < 0 || zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), kEntryTime, 0) != 0) {
            *error = "cannot add '" + name + "' to the script package: " + zip_strerror(archive);
            ok = false;
            break;
        }
    }
    if (!ok) {
        zip_discard(archive);
        zip_source_free(sink);
        return false;
    }
    if (zip_close(archive) != 0) {
        *error = std::string("cannot write the script package: ") + zip_strerror(archive);
        zip_discard(archive);
        zip_source_free(sink);
        return false;
    }
    zip_stat_t st;
    std::string bytes;
    if (zip_source_stat(sink, &st) == 0 && zip_source_open(sink) == 0) {
        bytes.resize(static_cast<size_t>(st.size));
        zip_int64_t n = zip_source_read(sink, bytes.data(), bytes.size());
        zip_source_close(sink);
        if (n != static_cast<zip_int64_t>(bytes.size()))
            bytes.clear();
    }
    zip_source_free(sink);
    if (bytes.empty()) {
        *error = "cannot read back the script package";
        return false;
    }
    plan->packageBytes = std::move(bytes);
    plan->packageMd5 = Md5(plan->packageBytes);
    plan->packageUnpacked = 0;
    for (const FileEntry& f : plan->scripts)
        plan->packageUnpacked += f.bytes.size();
    return true;
}

// One file of a resource directory, as served: refused when a device could not install it.
bool ReadResourceFile(const fs::path& root, const std::string& name, bool scramble, const Project& project,
                      FileEntry* f, std::string* error) {
    const std::string path = (root / name).string();
    std::string why;
    if (!Installable(name, &why)) {
        *error = "resource file '" + path + "' " + why + ": a device cannot install it";
        return false;
    }
    if (content_format::IsReservedName(name)) {
        *error = "resource file '" + path + "' would overwrite the directory's own \"" + name + "\" file";
        return false;
    }
    f->name = name;
    // The image transform runs over the whole file, so a scrambled picture is held; every other
    // file is only digested here and copied by streaming when it is written.
    const bool held = scramble && IsPicture(name);
    bool read = false;
    if (held) {
        read = ReadWholeFile(path, &f->bytes);
        f->size = f->bytes.size();
    } else {
        read = FileMd5(path, &f->md5, &f->size);
        f->source = path;
    }
    if (!read) {
        *error = "cannot read '" + path + "'";
        return false;
    }
    if (f->size == 0) {
        *error = "resource file '" + path + "' is empty: a device takes an empty download for a failure";
        return false;
    }
    if (held) {
        Kiv::ImageDecoder::Apply(reinterpret_cast<unsigned char*>(f->bytes.data()), f->bytes.size());
        f->md5 = Md5(f->bytes);
    }
    project.meter->add(f->size);
    return true;
}

// One resource directory: its files as served, its version from those files alone, and what
// changed against the "lists" already in `out`.
bool PlanDirectory(const rapidjson::Value& d, const std::string& w, const Project& project,
                   const fs::path& out, std::set<std::string>* seen, Plan* plan, PublishReport* report) {
    std::string* error = &report->error;
    Directory dir;
    std::string& dirName = dir.plan.name;
    std::string folder;
    if (!StringMember(d, "name", &dirName, true, w + ": directory", error))
        return false;
    const std::string dw = w + ": directory '" + dirName + "'";
    if (!PlainName(dirName) || !seen->insert(dirName).second) {
        *error = dw + ": the name must be a plain name, used once";
        return false;
    }
    if (!StringMember(d, "folder", &folder, true, dw, error))
        return false;
    bool scramble = false;
    if (const rapidjson::Value* s = Member(d, "scramble"))
        scramble = s->IsBool() && s->GetBool();
    std::vector<std::string> names;
    fs::path root = project.base / folder;
    if (!ListFiles(project, root, &names, &report->warnings, error))
        return false;
    for (const auto& name : names) {
        FileEntry f;
        if (!ReadResourceFile(root, name, scramble, project, &f, error))
            return false;
        dir.files.push_back(std::move(f));
    }
    std::vector<content_format::ListsEntry> entries;
    for (const auto& f : dir.files)
        entries.push_back({f.name, f.md5});
    dir.plan.version = content_format::ContentVersion(entries);
    dir.plan.files = dir.files.size();
    std::map<std::string, std::string> old;
    if (!ReadOldLists(out / content_format::kResourceFolder / dirName / content_format::kListsFile,
                      &dir.plan.oldVersion, &old)) {
        dir.plan.oldVersion = 0;
        old.clear();
    }
    for (const auto& f : dir.files) {
        auto o = old.find(f.name);
        if (o == old.end())
            dir.plan.added.push_back(f.name);
        else if (o->second != f.md5)
            dir.plan.changed.push_back(f.name);
        if (o != old.end())
            old.erase(o);
    }
    for (const auto& [name, md5] : old)
        dir.plan.removed.push_back(name);
    plan->directories.push_back(std::move(dir));
    return true;
}

// The games: lists of directory names, each of which must be among the directories.
bool PlanGames(const rapidjson::Value& res, const std::string& w, const std::set<std::string>& seen,
               Plan* plan, std::string* error) {
    const rapidjson::Value* games = Member(res, "games");
    if (!games)
        return true;
    if (!games->IsArray()) {
        *error = w + ": \"games\" must be an array";
        return false;
    }
    size_t game = 0;
    for (const auto& g : games->GetArray()) {
        std::vector<std::string> names;
        if (!g.IsArray()) {
            *error = w + ": each game must be an array of directory names";
            return false;
        }
        for (const auto& n : g.GetArray()) {
            if (!n.IsString()) {
                *error =
                    w + ": game " + std::to_string(game) + " holds a directory name that is not a string";
                return false;
            }
            if (!seen.count(n.GetString())) {
                *error = w + ": game " + std::to_string(game) + " names the directory '" + n.GetString() +
                         "', which is not in \"directories\"";
                return false;
            }
            names.emplace_back(n.GetString());
        }
        plan->games.push_back(std::move(names));
        ++game;
    }
    return true;
}

// The "scripts" member's folder, and the package's and descriptor's names: plain names, each
// its own.
bool ReadScriptNames(const rapidjson::Value& scripts, const std::string& w, std::string* folder, Plan* plan,
                     std::string* error) {
    plan->packageName = content_format::kDefaultPackage;
    plan->descriptorName = content_format::kDefaultDescriptor;
    if (!StringMember(scripts, "folder", folder, true, w, error) ||
        !StringMember(scripts, "package", &plan->packageName, false, w, error) ||
        !StringMember(scripts, "descriptor", &plan->descriptorName, false, w, error)) {
        return false;
    }
    for (const std::string* n : {&plan->packageName, &plan->descriptorName}) {
        if (!PlainName(*n)) {
            *error = w + ": '" + *n + "' must be a plain file name";
            return false;
        }
    }
    // One name for both would serve the descriptor as the package; "res" holds the resource
    // directories.
    if (plan->packageName == plan->descriptorName || plan->packageName == content_format::kResourceFolder ||
        plan->descriptorName == content_format::kResourceFolder) {
        *error = w + ": the package and the descriptor need names of their own, other than \"res\"";
        return false;
    }
    return true;
}

// Every script file as it goes into the package, Lua ones encrypted when asked. Every syntax
// error is named before anything is written, not one per publish attempt.
// What the scripts ask of the shell, held against the release's level: refused, or with
// allowUnknown named as warnings.
bool CheckShellUses(const PublishOptions& options, const std::vector<std::string>& unknown, int level,
                    PublishReport* report) {
    if (unknown.empty())
        return true;
    if (options.allowUnknown) {
        report->warnings.insert(report->warnings.end(), unknown.begin(), unknown.end());
        return true;
    }
    report->error = "scripts use what shell level " + std::to_string(level) +
                    " does not offer, nothing published (--allow-unknown publishes them with a warning):";
    for (const auto& line : unknown)
        report->error += "\n  " + line;
    return false;
}

bool ReadScriptFiles(const PublishOptions& options, const fs::path& root,
                     const std::vector<std::string>& names, bool encrypt, const Project& project, Plan* plan,
                     PublishReport* report) {
    std::string& error = report->error;
    const int level = plan->minShell > 0 ? plan->minShell : shell_api::kLevel;
    std::vector<std::string> unknown;
    ScriptCompiler compiler;
    if (!compiler.ready()) {
        error = "cannot start the Lua parser";
        return false;
    }
    std::vector<std::string> faults;
    for (const auto& name : names) {
        FileEntry f;
        f.name = name;
        if (!ReadWholeFile((root / name).string(), &f.bytes)) {
            error = "cannot read '" + (root / name).string() + "'";
            return false;
        }
        project.meter->add(f.bytes.size());
        const bool lua = name.size() > 4 && name.compare(name.size() - 4, 4, ".lua") == 0;
        std::string fault;
        if (lua && !compiler.compile(f.bytes, (root / name).string(), &fault))
            faults.push_back(fault);
        if (lua) {
            const auto lines = UnofferedLines(f.bytes, (root / name).string(), level);
            unknown.insert(unknown.end(), lines.begin(), lines.end());
        }
        if (f.bytes.empty()) {
            report->warnings.push_back("empty script file '" + (root / name).string() +
                                       "': devices skip empty entries when unpacking");
        } else if (encrypt && lua) {
            f.bytes = host::xxtea::EncryptFile(f.bytes, project.key, content_format::kScriptSign);
        }
        plan->scripts.push_back(std::move(f));
    }
    if (!faults.empty()) {
        error = "scripts do not compile, nothing published:";
        for (const auto& fault : faults)
            error += "\n  " + fault;
        return false;
    }
    return CheckShellUses(options, unknown, level, report);
}

// The requests a device keeps in flight per directory, written into the catalogue. Anything a device
// would read as "one at a time" or clip is refused here, so the catalogue says what the team meant.
bool ReadParallel(const rapidjson::Value& res, const std::string& w, Plan* plan, std::string* error) {
    const rapidjson::Value* p = Member(res, content_format::kCatalogueParallel);
    if (!p)
        return true;
    if (!p->IsInt() || p->GetInt() < 1 || p->GetInt() > content_format::kMaxParallel) {
        *error = w + ": \"parallel\" must be a whole number from 1 to " +
                 std::to_string(content_format::kMaxParallel);
        return false;
    }
    plan->parallel = p->GetInt();
    return true;
}

}  // namespace

// The script package from the project's "scripts" member, when it has one.
bool PlanScripts(const PublishOptions& options, const Project& project, Plan* plan, PublishReport* report) {
    std::string& error = report->error;
    const rapidjson::Value* scripts = Member(project.doc, "scripts");
    if (!scripts)
        return true;
    std::string folder;
    if (!ReadScriptNames(*scripts, project.where + ": scripts", &folder, plan, &error))
        return false;
    bool encrypt = options.encrypt;
    if (const rapidjson::Value* e = Member(*scripts, "encrypt"))
        encrypt = encrypt || (e->IsBool() && e->GetBool());
    std::vector<std::string> names;
    fs::path root = project.base / folder;
    if (!ListFiles(project, root, &names, &report->warnings, &error))
        return false;
    if (names.empty()) {
        // An archive without entries has no bytes, and a device takes an empty package for a
        // failed download.
        error =
            "scripts folder '" + root.string() + "' holds no files: a device cannot install an empty package";
        return false;
    }
    if (!ReadScriptFiles(options, root, names, encrypt, project, plan, report))
        return false;
    // A folder one level too deep ("scripts/ex") is the usual slip; devices then start nothing past
    // the loading page.
    if (std::find(names.begin(), names.end(), "ex/main.lua") == names.end()) {
        report->warnings.push_back("scripts folder '" + root.string() +
                                   "' has no ex/main.lua: devices find no main script to run");
    }
    if (!BuildPackage(plan, &error))
        return false;
    plan->packageName = content_format::DigestName(plan->packageName, plan->packageMd5);
    if (!PlanScriptFiles(*scripts, project.where + ": scripts", plan, &error))
        return false;
    project.meter->add(plan->packageBytes.size());
    plan->haveScripts = true;
    return true;
}

// The catalogue and its directories from the project's "resources" member, when it has one.
bool PlanResources(const Project& project, const fs::path& out, Plan* plan, PublishReport* report) {
    std::string* error = &report->error;
    const rapidjson::Value* res = Member(project.doc, "resources");
    if (!res)
        return true;
    const std::string w = project.where + ": resources";
    plan->catalogueName = content_format::kDefaultCatalogue;
    if (!StringMember(*res, "catalogue", &plan->catalogueName, false, w, error))
        return false;
    if (!PlainName(plan->catalogueName) || plan->catalogueName == plan->packageName ||
        plan->catalogueName == plan->descriptorName ||
        plan->catalogueName == content_format::kResourceFolder) {
        *error = w + ": catalogue '" + plan->catalogueName + "' must be a plain file name of its own";
        return false;
    }
    if (!ReadParallel(*res, w, plan, error))
        return false;
    const rapidjson::Value* dirs = Member(*res, "directories");
    if (dirs && !dirs->IsArray()) {
        *error = w + ": \"directories\" must be an array";
        return false;
    }
    std::set<std::string> seen;
    const rapidjson::Value none(rapidjson::kArrayType);
    for (const auto& d : (dirs ? *dirs : none).GetArray()) {
        if (!PlanDirectory(d, w, project, out, &seen, plan, report))
            return false;
    }
    if (!PlanGames(*res, w, seen, plan, error))
        return false;
    plan->haveResources = true;
    return true;
}

}  // namespace exshell::publish_steps
