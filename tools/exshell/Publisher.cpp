#include "exshell/Publisher.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "boot/ImageDecoder.h"
#include "exshell/FileIo.h"
#include "exshell/KeyFile.h"
#include "exshell/ScriptCompiler.h"
#include "exshell/ToolText.h"
#include "kiv/Json.h"
#include "platform/script/Xxtea.h"
#include "update/ContentFormat.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace exshell {

namespace {

// Every entry of the script package gets this time, so an unchanged folder gives the same bytes
// and the same digest, and devices do not download it again.
const time_t kEntryTime = 1262304000;  // 2010-01-01 00:00:00 UTC

struct FileEntry {
    std::string name;   // relative, "/"-separated
    std::string bytes;  // as served
    std::string md5;
};

struct Directory {
    DirectoryPlan plan;  // its name, versions and changes
    std::vector<FileEntry> files;
};

struct Plan {
    std::string version;
    std::string packageName, descriptorName;  // packageName carries the package's digest
    std::string oldMd5;                       // from the descriptor in the output, if any
    std::vector<FileEntry> scripts;           // files only; folders are derived
    std::string packageBytes, packageMd5;
    bool haveScripts = false;
    std::string catalogueName;
    std::vector<Directory> directories;
    std::vector<std::vector<std::string>> games;
    bool haveResources = false;
    std::string secretKey;  // raw; empty when publishing unsigned
};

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

// A name a device can never install: white space splits the "lists" file, and a leading "/" or a
// ".." segment would leave the directory (devices skip such entries).
std::string WhyNotInstallable(const std::string& name) {
    switch (ExContent::CheckName(name)) {
        case ExContent::NameFault::kNone:
            return "";
        case ExContent::NameFault::kEmpty:
            return "has an empty name";
        case ExContent::NameFault::kWhiteSpace:
            return "has white space in its name";
        case ExContent::NameFault::kLeadingSlash:
            return "begins with \"/\"";
        case ExContent::NameFault::kDotDotSegment:
            return "has a \"..\" segment";
    }
    return "";
}

bool Inside(const fs::path& path, const fs::path& folder) {
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// Regular files below `root`, sorted by relative name. A link to a file goes by its own name; one
// that leads out of `root` is refused, naming the link, since it would publish (or, in a script
// package, unpack) a file from elsewhere.
bool ListFiles(const fs::path& root, std::vector<std::string>* names, std::string* error) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        *error = "'" + root.string() + "' is not a folder";
        return false;
    }
    const fs::path realRoot = fs::canonical(root, ec);
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        if (it->is_symlink()) {
            std::error_code linkEc;
            const fs::path target = fs::canonical(it->path(), linkEc);
            if (linkEc || !Inside(target, realRoot)) {
                *error = "'" + it->path().string() + "' is a link to '" + target.string() + "', outside '" +
                         root.string() + "'";
                return false;
            }
        }
        names->push_back(it->path().lexically_relative(root).generic_string());
    }
    if (ec) {
        *error = "cannot list '" + root.string() + "': " + ec.message();
        return false;
    }
    std::sort(names->begin(), names->end());
    return true;
}

const rapidjson::Value* Member(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject())
        return nullptr;
    auto m = object.FindMember(key);
    return m == object.MemberEnd() ? nullptr : &m->value;
}

bool StringMember(const rapidjson::Value& object, const char* key, std::string* out, bool required,
                  const std::string& where, std::string* error) {
    const rapidjson::Value* v = Member(object, key);
    if (!v) {
        if (required)
            *error = where + ": \"" + key + "\" is missing";
        return !required;
    }
    if (!v->IsString() || v->GetStringLength() == 0) {
        *error = where + ": \"" + key + "\" must be a non-empty string";
        return false;
    }
    *out = v->GetString();
    return true;
}

// A plain file name on the server: no folders, nothing a URL would need escaped for.
bool PlainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (unsigned char c : name) {
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_'))
            return false;
    }
    return true;
}

// The previous "lists" of a directory: version and name -> digest.
bool ReadOldLists(const fs::path& path, int* version, std::map<std::string, std::string>* entries) {
    std::string text;
    if (!ReadWholeFile(path.string(), &text))
        return false;
    ExContent::Lists lists;
    if (!ExContent::ReadLists(text.data(), text.size(), &lists))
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
    return true;
}

// Counts the bytes read, hashed and written for the progress callback.
struct Meter {
    std::function<void(uint64_t)> progress;
    uint64_t done = 0;
    void add(size_t bytes) {
        done += bytes;
        if (progress)
            progress(done);
    }
};

// Where the write steps put their files. Every file goes through Write(), which leaves a file
// with the same bytes alone (its inode and time stay, so a sync by time copies nothing) and in a
// dry run only notes what it would do.
struct Output {
    fs::path root;  // DIR/VERSION
    bool dryRun = false;
    Meter* meter = nullptr;
    PublishReport* report = nullptr;
};

bool Write(const Output& out, const std::string& rel, const std::string& bytes) {
    const fs::path path = out.root / rel;
    std::string present;
    if (ReadWholeFile(path.string(), &present) && present == bytes) {
        out.report->kept.push_back(rel);
        out.meter->add(bytes.size());
        return true;
    }
    out.report->written.push_back(rel);
    if (out.dryRun)
        return true;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (!WriteWholeFile(path.string(), bytes)) {
        out.report->error = "cannot write '" + path.string() + "'";
        return false;
    }
    out.meter->add(bytes.size());
    return true;
}

// Writes the detached signature of `bytes` beside `rel` when signing; otherwise removes one left
// from an earlier signed publish, which would no longer match.
bool WriteSignature(const Plan& plan, const Output& out, const std::string& rel, const std::string& bytes) {
    const std::string sig = rel + ExContent::kSignatureSuffix;
    if (plan.secretKey.empty()) {
        std::error_code ec;
        // A dry run reports what the real run does: such a file is removed, not left as stale.
        if (fs::is_regular_file(fs::symlink_status(out.root / sig, ec)) &&
            (out.dryRun || fs::remove(out.root / sig, ec))) {
            auto& stale = out.report->stale;
            stale.erase(std::remove(stale.begin(), stale.end(), sig), stale.end());
        }
        return true;
    }
    return Write(out, sig, ExSignature::SignatureFile(plan.secretKey, bytes.data(), bytes.size()));
}

// The signing key, when one is given. It must stay outside everything that is published.
bool ReadSigningKey(const PublishOptions& options, Plan* plan, PublishReport* report) {
    if (options.signKey.empty())
        return true;
    std::string publicBase64, keyText;
    if (!ReadSecretKey(options.signKey, &plan->secretKey, &publicBase64, &report->error))
        return false;
    std::error_code ec;
    const fs::path key = fs::weakly_canonical(options.signKey, ec);
    const fs::path out = fs::weakly_canonical(options.outDir, ec);
    const auto rel = key.lexically_relative(out);
    if (!rel.empty() && *rel.begin() != "..") {
        report->error = "the signing key '" + options.signKey + "' lies inside the output folder '" +
                        options.outDir + "': it would be served";
        return false;
    }
    ReadWholeFile(options.signKey, &keyText);
    std::vector<const FileEntry*> files;
    for (const auto& f : plan->scripts)
        files.push_back(&f);
    const std::string listsSignature = std::string(ExContent::kListsFile) + ExContent::kSignatureSuffix;
    for (const auto& d : plan->directories) {
        for (const auto& f : d.files) {
            if (f.name == listsSignature) {
                report->error = "resource directory '" + d.plan.name + "' has a file named '" +
                                listsSignature + "', which its signed \"lists\" needs for itself";
                return false;
            }
            files.push_back(&f);
        }
    }
    for (const FileEntry* f : files) {
        if (f->bytes == keyText) {
            report->error =
                "the signing key '" + options.signKey + "' would be published as '" + f->name + "'";
            return false;
        }
    }
    report->signedWith = publicBase64;
    return true;
}

// The project file as read: its JSON, where relative folders start, and the settings every step
// shares.
struct Project {
    rapidjson::Document doc;
    std::string where;  // the project file, for error texts
    fs::path base;      // the project file's folder
    std::string url;    // without a trailing "/"
    std::string key;
    Meter* meter = nullptr;
};

bool IsLoopbackHost(const std::string& host) {
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]";
}

// The base address devices put every file name after: an absolute http or https address with a
// host, and nothing (a query, a fragment, white space) that would stop a name from being
// appended. Plain http is allowed with a warning, as a device allows it with a log line; on
// loopback nothing is on the path, so a local test server gets no warning.
bool CheckURL(const std::string& url, const std::string& where, PublishReport* report) {
    std::string host;
    if (!ExContent::CheckBaseUrl(url, &host, nullptr)) {
        report->error = where + ": \"url\" '" + url +
                        "' must be an absolute http:// or https:// address with a host, without a query or "
                        "fragment";
        return false;
    }
    if (ExContent::SchemeOf(url) == ExContent::Scheme::kHttp && !IsLoopbackHost(host)) {
        report->warnings.push_back(
            "\"url\" '" + url +
            "' is plain http: anyone on the path can replace the scripts and resources "
            "devices download (devices log the same)");
    }
    return true;
}

bool ReadProject(const PublishOptions& options, Project* project, Plan* plan, PublishReport* report) {
    std::string* error = &report->error;
    std::string text;
    if (!ReadWholeFile(options.projectFile, &text)) {
        *error = "cannot read the project file '" + options.projectFile + "'";
        return false;
    }
    rapidjson::Document& doc = project->doc;
    Kiv::ParseJson(&doc, text.c_str(), text.size());
    if (doc.HasParseError()) {
        // Say where: a trailing comma or a comment is the usual slip in a hand-written file.
        const size_t at = doc.GetErrorOffset();
        const size_t line =
            1 + static_cast<size_t>(std::count(text.begin(), text.begin() + std::min(at, text.size()), '\n'));
        *error = options.projectFile + ": not JSON, line " + std::to_string(line) + ": " +
                 rapidjson::GetParseError_En(doc.GetParseError());
        return false;
    }
    if (!doc.IsObject()) {
        *error = options.projectFile + ": not a JSON object";
        return false;
    }
    const std::string& where = project->where = options.projectFile;
    project->base = fs::path(options.projectFile).parent_path();

    if (!StringMember(doc, "version", &plan->version, true, where, error))
        return false;
    if (!PlainName(plan->version)) {
        *error = where + ": \"version\" must be a plain name (letters, digits, '.', '-', '_')";
        return false;
    }
    std::string& url = project->url = options.url;
    if (url.empty() && !StringMember(doc, "url", &url, false, where, error))
        return false;
    if (url.empty()) {
        *error = "no base address: give --url or \"url\" in " + where;
        return false;
    }
    if (!CheckURL(url, options.url.empty() ? where : std::string("--url"), report))
        return false;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    project->key = options.key.empty() ? std::string(ExContent::DefaultScriptKey()) : options.key;
    return true;
}

// The script package from the project's "scripts" member, when it has one.
bool PlanScripts(const PublishOptions& options, const Project& project, Plan* plan, PublishReport* report) {
    std::string& error = report->error;
    const rapidjson::Value* scripts = Member(project.doc, "scripts");
    if (!scripts)
        return true;
    const std::string w = project.where + ": scripts";
    std::string folder;
    plan->packageName = ExContent::kDefaultPackage;
    plan->descriptorName = ExContent::kDefaultDescriptor;
    if (!StringMember(*scripts, "folder", &folder, true, w, &error) ||
        !StringMember(*scripts, "package", &plan->packageName, false, w, &error) ||
        !StringMember(*scripts, "descriptor", &plan->descriptorName, false, w, &error)) {
        return false;
    }
    for (const std::string* n : {&plan->packageName, &plan->descriptorName}) {
        if (!PlainName(*n)) {
            error = w + ": '" + *n + "' must be a plain file name";
            return false;
        }
    }
    // One name for both would serve the descriptor as the package; "res" holds the resource
    // directories.
    if (plan->packageName == plan->descriptorName || plan->packageName == ExContent::kResourceFolder ||
        plan->descriptorName == ExContent::kResourceFolder) {
        error = w + ": the package and the descriptor need names of their own, other than \"res\"";
        return false;
    }
    bool encrypt = options.encrypt;
    if (const rapidjson::Value* e = Member(*scripts, "encrypt"))
        encrypt = encrypt || (e->IsBool() && e->GetBool());
    std::vector<std::string> names;
    fs::path root = project.base / folder;
    if (!ListFiles(root, &names, &error))
        return false;
    if (names.empty()) {
        // An archive without entries has no bytes, and a device takes an empty package for a
        // failed download.
        error =
            "scripts folder '" + root.string() + "' holds no files: a device cannot install an empty package";
        return false;
    }
    // Every syntax error is named before anything is written, not one per publish attempt.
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
        if (f.bytes.empty()) {
            report->warnings.push_back("empty script file '" + (root / name).string() +
                                       "': devices skip empty entries when unpacking");
        } else if (encrypt && lua) {
            f.bytes = host::xxtea::EncryptFile(f.bytes, project.key, ExContent::kScriptSign);
        }
        plan->scripts.push_back(std::move(f));
    }
    if (!faults.empty()) {
        error = "scripts do not compile, nothing published:";
        for (const auto& fault : faults)
            error += "\n  " + fault;
        return false;
    }
    // A folder one level too deep ("scripts/ex") is the usual slip; devices then start nothing past
    // the loading page.
    if (std::find(names.begin(), names.end(), "ex/main.lua") == names.end()) {
        report->warnings.push_back("scripts folder '" + root.string() +
                                   "' has no ex/main.lua: devices find no main script to run");
    }
    if (!BuildPackage(plan, &error))
        return false;
    plan->packageName = ExContent::DigestName(plan->packageName, plan->packageMd5);
    project.meter->add(plan->packageBytes.size());
    plan->haveScripts = true;
    return true;
}

// One resource directory: its files as served, its version from those files alone, and what
// changed against the "lists" already in `out`.
bool PlanDirectory(const rapidjson::Value& d, const std::string& w, const Project& project,
                   const fs::path& out, std::set<std::string>* seen, Plan* plan, std::string* error) {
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
    if (!ListFiles(root, &names, error))
        return false;
    for (const auto& name : names) {
        const std::string path = (root / name).string();
        std::string why = WhyNotInstallable(name);
        if (!why.empty()) {
            *error = "resource file '" + path + "' " + why + ": a device cannot install it";
            return false;
        }
        if (ExContent::IsReservedName(name)) {
            *error = "resource file '" + path + "' would overwrite the directory's own \"" + name + "\" file";
            return false;
        }
        FileEntry f;
        f.name = name;
        if (!ReadWholeFile(path, &f.bytes)) {
            *error = "cannot read '" + path + "'";
            return false;
        }
        if (f.bytes.empty()) {
            *error = "resource file '" + path + "' is empty: a device takes an empty download for a failure";
            return false;
        }
        if (scramble && IsPicture(name))
            ImageDecoder::Apply(reinterpret_cast<unsigned char*>(f.bytes.data()), f.bytes.size());
        f.md5 = Md5(f.bytes);
        project.meter->add(f.bytes.size());
        dir.files.push_back(std::move(f));
    }
    std::vector<ExContent::ListsEntry> entries;
    for (const auto& f : dir.files)
        entries.push_back({f.name, f.md5});
    dir.plan.version = ExContent::ContentVersion(entries);
    dir.plan.files = dir.files.size();
    std::map<std::string, std::string> old;
    if (!ReadOldLists(out / ExContent::kResourceFolder / dirName / ExContent::kListsFile,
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

// The catalogue and its directories from the project's "resources" member, when it has one.
bool PlanResources(const Project& project, const fs::path& out, Plan* plan, std::string* error) {
    const rapidjson::Value* res = Member(project.doc, "resources");
    if (!res)
        return true;
    const std::string w = project.where + ": resources";
    plan->catalogueName = ExContent::kDefaultCatalogue;
    if (!StringMember(*res, "catalogue", &plan->catalogueName, false, w, error))
        return false;
    if (!PlainName(plan->catalogueName) || plan->catalogueName == plan->packageName ||
        plan->catalogueName == plan->descriptorName || plan->catalogueName == ExContent::kResourceFolder) {
        *error = w + ": catalogue '" + plan->catalogueName + "' must be a plain file name of its own";
        return false;
    }
    const rapidjson::Value* dirs = Member(*res, "directories");
    if (dirs && !dirs->IsArray()) {
        *error = w + ": \"directories\" must be an array";
        return false;
    }
    std::set<std::string> seen;
    const rapidjson::Value none(rapidjson::kArrayType);
    for (const auto& d : (dirs ? *dirs : none).GetArray()) {
        if (!PlanDirectory(d, w, project, out, &seen, plan, error))
            return false;
    }
    if (!PlanGames(*res, w, seen, plan, error))
        return false;
    plan->haveResources = true;
    return true;
}

bool WriteScripts(const Plan& plan, const Output& out) {
    if (!Write(out, plan.packageName, plan.packageBytes))
        return false;
    const std::string sha256 =
        plan.secretKey.empty() ? ""
                               : ExSignature::Sha256Hex(plan.packageBytes.data(), plan.packageBytes.size());
    const std::string descriptor = ExContent::WriteDescriptor(plan.packageName, plan.packageMd5, sha256);
    return Write(out, plan.descriptorName, descriptor) &&
           WriteSignature(plan, out, plan.descriptorName, descriptor);
}

// Files dropped from the directory stay in the tree until --prune: a device that read the old
// "lists" moments ago may still fetch them.
bool WriteDirectory(const Plan& plan, const Directory& dir, const Output& out) {
    const std::string folder = std::string(ExContent::kResourceFolder) + "/" + dir.plan.name + "/";
    std::vector<ExContent::ListsEntry> entries;
    for (const auto& f : dir.files) {
        if (!Write(out, folder + f.name, f.bytes))
            return false;
        entries.push_back({f.name, f.md5});
    }
    const std::string lists = ExContent::WriteLists(dir.plan.version, entries);
    return Write(out, folder + ExContent::kListsFile, lists) &&
           WriteSignature(plan, out, folder + ExContent::kListsFile, lists) &&
           Write(out, folder + ExContent::kVersionFile, ExContent::WriteVersion(dir.plan.version));
}

bool WriteResources(const Plan& plan, const Output& out, const std::string& resourceURL) {
    for (const auto& dir : plan.directories) {
        if (!WriteDirectory(plan, dir, out))
            return false;
    }
    std::vector<std::string> list;
    for (const auto& dir : plan.directories)
        list.push_back(dir.plan.name);
    const std::string catalogue = ExContent::WriteCatalogue(resourceURL, list, plan.games);
    return Write(out, plan.catalogueName, catalogue) &&
           WriteSignature(plan, out, plan.catalogueName, catalogue);
}

bool RefuseLink(const fs::path& path, std::string* error) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
        return true;
    *error = "'" + path.string() + "' in the output is a symbolic link: publish does not write through links";
    return false;
}

// `out` and every folder from it down to `rel`, and `rel` itself.
bool NoLinkOnTheWay(const fs::path& out, const std::string& rel, std::string* error) {
    fs::path at = out;
    if (!RefuseLink(at, error))
        return false;
    for (const auto& part : fs::path(rel)) {
        at /= part;
        if (!RefuseLink(at, error))
            return false;
    }
    return true;
}

// Every file this plan publishes, relative to DIR/VERSION.
std::set<std::string> PublishedNames(const Plan& plan) {
    std::set<std::string> names;
    if (plan.haveScripts)
        names = {plan.packageName, plan.descriptorName};
    if (plan.haveResources)
        names.insert(plan.catalogueName);
    for (const auto& dir : plan.directories) {
        const std::string folder = std::string(ExContent::kResourceFolder) + "/" + dir.plan.name + "/";
        for (const auto& f : dir.files)
            names.insert(folder + f.name);
        names.insert(folder + ExContent::kListsFile);
        names.insert(folder + ExContent::kVersionFile);
    }
    if (!plan.secretKey.empty()) {
        std::set<std::string> signedNames;
        for (const auto& name : names) {
            if (name == plan.descriptorName || name == plan.catalogueName ||
                fs::path(name).filename() == ExContent::kListsFile)
                signedNames.insert(name + ExContent::kSignatureSuffix);
        }
        names.insert(signedNames.begin(), signedNames.end());
    }
    return names;
}

// A link in the output would carry the writes, and the removal of files no longer published, to
// wherever it points; publishing refuses instead of following it. Only what publishing touches
// counts: the files it writes, the folders on their way, each resource directory's folder, and
// with `prune` the whole tree, which it sweeps.
bool CheckOutput(const Plan& plan, const fs::path& out, bool prune, std::string* error) {
    for (const auto& rel : PublishedNames(plan)) {
        if (!NoLinkOnTheWay(out, rel, error))
            return false;
    }
    std::vector<fs::path> swept;
    if (prune)
        swept.push_back(out);
    for (const auto& dir : plan.directories)
        swept.push_back(out / ExContent::kResourceFolder / dir.plan.name);
    // Every folder on the way is now known to be no link, so these walks stay inside `out`.
    for (const auto& folder : swept) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!RefuseLink(it->path(), error))
                return false;
        }
    }
    return true;
}

// Files below `out` that the plan does not publish, sorted. A link counts as a file (CheckOutput
// has refused links when they would be removed).
std::vector<std::string> StaleNames(const Plan& plan, const fs::path& out) {
    const std::set<std::string> published = PublishedNames(plan);
    std::vector<std::string> stale;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            continue;
        const std::string rel = it->path().lexically_relative(out).generic_string();
        if (!published.count(rel))
            stale.push_back(rel);
    }
    std::sort(stale.begin(), stale.end());
    return stale;
}

// Removes the stale files and the folders they leave empty (never `out` itself).
bool Prune(const std::vector<std::string>& stale, const fs::path& out, std::string* error) {
    for (const auto& rel : stale) {
        std::error_code ec;
        fs::remove(out / rel, ec);
        if (ec) {
            *error = "cannot remove '" + (out / rel).string() + "': " + ec.message();
            return false;
        }
        for (fs::path folder = fs::path(rel).parent_path(); !folder.empty(); folder = folder.parent_path()) {
            if (!fs::is_empty(out / folder, ec) || ec || !fs::remove(out / folder, ec))
                break;
        }
    }
    return true;
}

// The digest in the descriptor already in the output, read as a device reads it; empty when there
// is none a device would take.
std::string OldPackageMd5(const fs::path& path) {
    std::string text;
    ExContent::Descriptor d;
    if (!ReadWholeFile(path.string(), &text) ||
        !ExContent::ReadDescriptor(text.data(), text.size(), &d, nullptr, nullptr))
        return "";
    return d.md5;
}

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

}  // namespace

bool Publish(const PublishOptions& options, PublishReport* report) {
    Meter meter{options.progress};
    Project project;
    project.meter = &meter;
    Plan plan;
    report->dryRun = options.dryRun;
    if (!ReadProject(options, &project, &plan, report) || !PlanScripts(options, project, &plan, report))
        return false;
    const fs::path out = fs::path(options.outDir) / plan.version;
    report->outDir = out.string();
    const std::string resourceURL = project.url + "/" + plan.version + "/" + ExContent::kResourceFolder + "/";
    if (!PlanResources(project, out, &plan, &report->error))
        return false;
    if (!plan.haveScripts && !plan.haveResources) {
        report->error = project.where + ": neither \"scripts\" nor \"resources\" is given";
        return false;
    }
    if (plan.haveScripts)
        plan.oldMd5 = OldPackageMd5(out / plan.descriptorName);
    if (plan.haveResources)
        report->resourceURL = resourceURL;
    FillReport(plan, report);
    if (!ReadSigningKey(options, &plan, report))
        return false;
    if (!CheckOutput(plan, out, options.prune, &report->error))
        return false;
    report->stale = StaleNames(plan, out);
    // Everything is sound: write. The package goes before its descriptor, each directory's files
    // before its "lists" and "version", and the catalogue last, so a device that looks while this
    // runs finds the previous state or a consistent new one. Stale files go only after that: the
    // old package stays until no descriptor names it.
    const Output output{out, options.dryRun, &meter, report};
    if (plan.haveScripts && !WriteScripts(plan, output))
        return false;
    if (plan.haveResources && !WriteResources(plan, output, resourceURL))
        return false;
    std::sort(report->written.begin(), report->written.end());
    std::sort(report->kept.begin(), report->kept.end());
    report->pruned = options.prune;
    return !options.prune || options.dryRun || Prune(report->stale, out, &report->error);
}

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
        std::string line = std::string(ExContent::kResourceFolder) + "/" + d.name + ": version ";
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
