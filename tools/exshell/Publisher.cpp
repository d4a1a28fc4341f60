#include "exshell/Publisher.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "boot/ImageDecoder.h"
#include "exshell/FileIo.h"
#include "exshell/KeyFile.h"
#include "kiv/Json.h"
#include "kiv/MD5Util.h"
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
    std::string name;
    std::vector<FileEntry> files;
    int version = 1;
    bool changed = true;
};

struct Plan {
    std::string version;
    std::string packageName, descriptorName;
    std::vector<FileEntry> scripts;  // files only; folders are derived
    std::string packageBytes, packageMd5;
    bool haveScripts = false;
    std::string catalogueName;
    std::vector<Directory> directories;
    std::vector<std::vector<std::string>> games;
    bool haveResources = false;
    std::string secretKey;  // raw; empty when publishing unsigned
};

std::string Md5(const std::string& bytes) {
    return Kiv::MD5Util::Encode(bytes.data(), bytes.size());
}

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

bool Write(const fs::path& path, const std::string& bytes, PublishReport* report) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (!WriteWholeFile(path.string(), bytes)) {
        report->error = "cannot write '" + path.string() + "'";
        return false;
    }
    return true;
}

fs::path SignaturePath(const fs::path& path) {
    return path.string() + ExContent::kSignatureSuffix;
}

// Writes the detached signature of `bytes` beside `path` when signing; otherwise removes one left
// from an earlier signed publish, which would no longer match.
bool WriteSignature(const Plan& plan, const fs::path& path, const std::string& bytes, PublishReport* report) {
    const fs::path sig = SignaturePath(path);
    if (plan.secretKey.empty()) {
        std::error_code ec;
        fs::remove(sig, ec);
        return true;
    }
    if (!Write(sig, ExSignature::SignatureFile(plan.secretKey, bytes.data(), bytes.size()), report))
        return false;
    report->lines.push_back("wrote " + sig.string());
    return true;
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
                report->error = "resource directory '" + d.name + "' has a file named '" + listsSignature +
                                "', which its signed \"lists\" needs for itself";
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
    report->lines.push_back("signing with public key " + publicBase64);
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
};

bool ReadProject(const PublishOptions& options, Project* project, Plan* plan, std::string* error) {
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
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    if (url.empty()) {
        *error = "no base address: give --url or \"url\" in " + where;
        return false;
    }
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
    for (const auto& name : names) {
        FileEntry f;
        f.name = name;
        if (!ReadWholeFile((root / name).string(), &f.bytes)) {
            error = "cannot read '" + (root / name).string() + "'";
            return false;
        }
        if (f.bytes.empty()) {
            report->warnings.push_back("empty script file '" + (root / name).string() +
                                       "': devices skip empty entries when unpacking");
        } else if (encrypt && name.size() > 4 && name.compare(name.size() - 4, 4, ".lua") == 0) {
            f.bytes = host::xxtea::EncryptFile(f.bytes, project.key, ExContent::kScriptSign);
        }
        plan->scripts.push_back(std::move(f));
    }
    // A folder one level too deep ("scripts/ex") is the usual slip; devices then start nothing past
    // the loading page.
    if (std::find(names.begin(), names.end(), "ex/main.lua") == names.end()) {
        report->warnings.push_back("scripts folder '" + root.string() +
                                   "' has no ex/main.lua: devices find no main script to run");
    }
    if (!BuildPackage(plan, &error))
        return false;
    plan->haveScripts = true;
    return true;
}

// One resource directory: its files as served and its version, which stays while the files stay
// the same and goes up by one when they changed since the output in `out`.
bool PlanDirectory(const rapidjson::Value& d, const std::string& w, const Project& project,
                   const fs::path& out, std::set<std::string>* seen, Plan* plan, std::string* error) {
    Directory dir;
    std::string folder;
    if (!StringMember(d, "name", &dir.name, true, w + ": directory", error))
        return false;
    const std::string dw = w + ": directory '" + dir.name + "'";
    if (!PlainName(dir.name) || !seen->insert(dir.name).second) {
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
        dir.files.push_back(std::move(f));
    }
    int oldVersion = 0;
    std::map<std::string, std::string> old;
    if (ReadOldLists(out / ExContent::kResourceFolder / dir.name / ExContent::kListsFile, &oldVersion,
                     &old)) {
        std::map<std::string, std::string> now;
        for (const auto& f : dir.files)
            now[f.name] = f.md5;
        dir.changed = now != old;
        if (dir.changed && oldVersion == INT_MAX) {
            *error = dw + ": its version " + std::to_string(oldVersion) + " cannot be raised any further";
            return false;
        }
        dir.version = dir.changed ? oldVersion + 1 : oldVersion;
    }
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

bool WriteScripts(const Plan& plan, const fs::path& out, PublishReport* report) {
    if (!Write(out / plan.packageName, plan.packageBytes, report))
        return false;
    report->lines.push_back(
        "wrote " + (out / plan.packageName).string() + " (" + std::to_string(plan.scripts.size()) +
        " scripts, " + std::to_string(plan.packageBytes.size()) + " bytes, md5 " + plan.packageMd5 + ")");
    const std::string descriptor =
        plan.secretKey.empty() ? ExContent::WriteDescriptor(plan.packageName, plan.packageMd5)
                               : ExContent::WriteDescriptor(plan.packageName, plan.packageMd5,
                                                            ExSignature::Sha256Hex(plan.packageBytes.data(),
                                                                                   plan.packageBytes.size()));
    if (!Write(out / plan.descriptorName, descriptor, report))
        return false;
    report->lines.push_back("wrote " + (out / plan.descriptorName).string());
    return WriteSignature(plan, out / plan.descriptorName, descriptor, report);
}

bool WriteDirectory(const Plan& plan, const Directory& dir, const fs::path& out, PublishReport* report) {
    const fs::path folder = out / ExContent::kResourceFolder / dir.name;
    // Files dropped from the directory go from the server too.
    std::set<std::string> keep{ExContent::kVersionFile, ExContent::kListsFile};
    if (!plan.secretKey.empty())
        keep.insert(std::string(ExContent::kListsFile) + ExContent::kSignatureSuffix);
    for (const auto& f : dir.files)
        keep.insert(f.name);
    std::vector<std::string> present;
    std::string ignored;
    std::error_code ec;
    if (fs::is_directory(folder, ec) && ListFiles(folder, &present, &ignored)) {
        for (const auto& p : present) {
            if (!keep.count(p))
                fs::remove(folder / p, ec);
        }
    }
    std::vector<ExContent::ListsEntry> entries;
    for (const auto& f : dir.files) {
        if (!Write(folder / f.name, f.bytes, report))
            return false;
        entries.push_back({f.name, f.md5});
    }
    const std::string lists = ExContent::WriteLists(dir.version, entries);
    if (!Write(folder / ExContent::kListsFile, lists, report) ||
        !WriteSignature(plan, folder / ExContent::kListsFile, lists, report) ||
        !Write(folder / ExContent::kVersionFile, ExContent::WriteVersion(dir.version), report)) {
        return false;
    }
    report->lines.push_back("wrote " + folder.string() + "/ (version " + std::to_string(dir.version) + ", " +
                            std::to_string(dir.files.size()) + " files, " +
                            (dir.changed ? "changed" : "unchanged") + ")");
    return true;
}

bool WriteResources(const Plan& plan, const fs::path& out, const std::string& resourceURL,
                    PublishReport* report) {
    for (const auto& dir : plan.directories) {
        if (!WriteDirectory(plan, dir, out, report))
            return false;
    }
    std::vector<std::string> list;
    for (const auto& dir : plan.directories)
        list.push_back(dir.name);
    const std::string catalogue = ExContent::WriteCatalogue(resourceURL, list, plan.games);
    if (!Write(out / plan.catalogueName, catalogue, report))
        return false;
    report->lines.push_back("wrote " + (out / plan.catalogueName).string() + " (url " + resourceURL + ")");
    return WriteSignature(plan, out / plan.catalogueName, catalogue, report);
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

// A link in the output would carry the writes, and the removal of files dropped from a
// directory, to wherever it points; publishing refuses instead of following it. Only what
// publishing touches counts: the files it writes, the folders on their way, and each resource
// directory's folder, which it sweeps.
bool CheckOutput(const Plan& plan, const fs::path& out, std::string* error) {
    std::vector<std::string> written;
    if (plan.haveScripts)
        written = {plan.packageName, plan.descriptorName};
    if (plan.haveResources)
        written.push_back(plan.catalogueName);
    for (const auto& dir : plan.directories) {
        const std::string folder = std::string(ExContent::kResourceFolder) + "/" + dir.name + "/";
        for (const auto& f : dir.files)
            written.push_back(folder + f.name);
        written.push_back(folder + ExContent::kListsFile);
        written.push_back(folder + ExContent::kVersionFile);
    }
    for (const auto& rel : written) {
        if (!NoLinkOnTheWay(out, rel, error))
            return false;
    }
    // Every folder on the way is now known to be no link, so these walks stay inside `out`.
    for (const auto& dir : plan.directories) {
        std::error_code ec;
        const fs::path swept = out / ExContent::kResourceFolder / dir.name;
        for (auto it = fs::recursive_directory_iterator(swept, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!RefuseLink(it->path(), error))
                return false;
        }
    }
    return true;
}

}  // namespace

bool Publish(const PublishOptions& options, PublishReport* report) {
    Project project;
    Plan plan;
    if (!ReadProject(options, &project, &plan, &report->error) ||
        !PlanScripts(options, project, &plan, report))
        return false;
    const fs::path out = fs::path(options.outDir) / plan.version;
    const std::string resourceURL = project.url + "/" + plan.version + "/" + ExContent::kResourceFolder + "/";
    if (!PlanResources(project, out, &plan, &report->error))
        return false;
    if (!plan.haveScripts && !plan.haveResources) {
        report->error = project.where + ": neither \"scripts\" nor \"resources\" is given";
        return false;
    }
    if (!CheckOutput(plan, out, &report->error))
        return false;
    if (!ReadSigningKey(options, &plan, report))
        return false;
    // Everything is sound: write. The descriptor and each directory's "version" go last, so a
    // device that looks while this runs finds the previous state or a consistent new one.
    if (plan.haveScripts && !WriteScripts(plan, out, report))
        return false;
    return !plan.haveResources || WriteResources(plan, out, resourceURL, report);
}

}  // namespace exshell
