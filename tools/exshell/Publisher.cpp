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
#include <sstream>
#include <system_error>

#include "boot/ImageDecoder.h"
#include "exshell/FileIo.h"
#include "kiv/MD5Util.h"
#include "platform/script/Xxtea.h"

#ifndef EXSHELL_SCRIPT_KEY
#define EXSHELL_SCRIPT_KEY "kqa315"
#endif

namespace fs = std::filesystem;

namespace exshell {

namespace {

const char kScriptSign[] = "cegdzcq";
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
    for (unsigned char c : name) {
        if (std::isspace(c))
            return "has white space in its name";
    }
    if (!name.empty() && name[0] == '/')
        return "begins with \"/\"";
    std::stringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part == "..")
            return "has a \"..\" segment";
    }
    return "";
}

// Regular files below `root`, sorted by relative name.
bool ListFiles(const fs::path& root, std::vector<std::string>* names, std::string* error) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        *error = "'" + root.string() + "' is not a folder";
        return false;
    }
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file())
            names->push_back(fs::relative(it->path(), root).generic_string());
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
bool ReadOldLists(const fs::path& lists, int* version, std::map<std::string, std::string>* entries) {
    std::string text;
    if (!ReadWholeFile(lists.string(), &text))
        return false;
    std::istringstream in(text);
    std::string first;
    if (!(in >> first))
        return false;
    *version = std::atoi(first.c_str());
    std::string name, md5;
    while (in >> name >> md5)
        (*entries)[name] = md5;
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

std::string Json(const rapidjson::Value& v) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    v.Accept(w);
    return std::string(buf.GetString(), buf.GetSize()) + "\n";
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

}  // namespace

bool Publish(const PublishOptions& options, PublishReport* report) {
    std::string& error = report->error;
    std::string text;
    if (!ReadWholeFile(options.projectFile, &text)) {
        error = "cannot read the project file '" + options.projectFile + "'";
        return false;
    }
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError()) {
        // Say where: a trailing comma or a comment is the usual slip in a hand-written file.
        const size_t at = doc.GetErrorOffset();
        const size_t line =
            1 + static_cast<size_t>(std::count(text.begin(), text.begin() + std::min(at, text.size()), '\n'));
        error = options.projectFile + ": not JSON, line " + std::to_string(line) + ": " +
                rapidjson::GetParseError_En(doc.GetParseError());
        return false;
    }
    if (!doc.IsObject()) {
        error = options.projectFile + ": not a JSON object";
        return false;
    }
    const std::string& where = options.projectFile;
    const fs::path base = fs::path(options.projectFile).parent_path();

    Plan plan;
    if (!StringMember(doc, "version", &plan.version, true, where, &error))
        return false;
    if (!PlainName(plan.version)) {
        error = where + ": \"version\" must be a plain name (letters, digits, '.', '-', '_')";
        return false;
    }
    std::string url = options.url;
    if (url.empty() && !StringMember(doc, "url", &url, false, where, &error))
        return false;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    if (url.empty()) {
        error = "no base address: give --url or \"url\" in " + where;
        return false;
    }
    std::string key = options.key.empty() ? std::string(EXSHELL_SCRIPT_KEY) : options.key;

    // Scripts.
    if (const rapidjson::Value* scripts = Member(doc, "scripts")) {
        const std::string w = where + ": scripts";
        std::string folder;
        plan.packageName = "game.zip";
        plan.descriptorName = "lua_config.json";
        if (!StringMember(*scripts, "folder", &folder, true, w, &error) ||
            !StringMember(*scripts, "package", &plan.packageName, false, w, &error) ||
            !StringMember(*scripts, "descriptor", &plan.descriptorName, false, w, &error)) {
            return false;
        }
        for (const std::string* n : {&plan.packageName, &plan.descriptorName}) {
            if (!PlainName(*n)) {
                error = w + ": '" + *n + "' must be a plain file name";
                return false;
            }
        }
        // One name for both would serve the descriptor as the package; "res" holds the resource
        // directories.
        if (plan.packageName == plan.descriptorName || plan.packageName == "res" ||
            plan.descriptorName == "res") {
            error = w + ": the package and the descriptor need names of their own, other than \"res\"";
            return false;
        }
        bool encrypt = options.encrypt;
        if (const rapidjson::Value* e = Member(*scripts, "encrypt"))
            encrypt = encrypt || (e->IsBool() && e->GetBool());
        std::vector<std::string> names;
        fs::path root = base / folder;
        if (!ListFiles(root, &names, &error))
            return false;
        if (names.empty()) {
            // An archive without entries has no bytes, and a device takes an empty package for a
            // failed download.
            error = "scripts folder '" + root.string() +
                    "' holds no files: a device cannot install an empty package";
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
                f.bytes = host::xxtea::EncryptFile(f.bytes, key, kScriptSign);
            }
            plan.scripts.push_back(std::move(f));
        }
        // A folder one level too deep ("scripts/ex") is the usual slip; devices then start
        // nothing past the loading page.
        if (std::find(names.begin(), names.end(), "ex/main.lua") == names.end()) {
            report->warnings.push_back("scripts folder '" + root.string() +
                                       "' has no ex/main.lua: devices find no main script to run");
        }
        if (!BuildPackage(&plan, &error))
            return false;
        plan.haveScripts = true;
    }

    // Resources.
    const fs::path out = fs::path(options.outDir) / plan.version;
    const std::string resourceURL = url + "/" + plan.version + "/res/";
    if (const rapidjson::Value* res = Member(doc, "resources")) {
        const std::string w = where + ": resources";
        plan.catalogueName = "res_config.json";
        if (!StringMember(*res, "catalogue", &plan.catalogueName, false, w, &error))
            return false;
        if (!PlainName(plan.catalogueName) || plan.catalogueName == plan.packageName ||
            plan.catalogueName == plan.descriptorName || plan.catalogueName == "res") {
            error = w + ": catalogue '" + plan.catalogueName + "' must be a plain file name of its own";
            return false;
        }
        const rapidjson::Value* dirs = Member(*res, "directories");
        if (dirs && !dirs->IsArray()) {
            error = w + ": \"directories\" must be an array";
            return false;
        }
        std::set<std::string> seen;
        const rapidjson::Value none(rapidjson::kArrayType);
        for (const auto& d : (dirs ? *dirs : none).GetArray()) {
            Directory dir;
            std::string folder;
            if (!StringMember(d, "name", &dir.name, true, w + ": directory", &error))
                return false;
            const std::string dw = w + ": directory '" + dir.name + "'";
            if (!PlainName(dir.name) || !seen.insert(dir.name).second) {
                error = dw + ": the name must be a plain name, used once";
                return false;
            }
            if (!StringMember(d, "folder", &folder, true, dw, &error))
                return false;
            bool scramble = false;
            if (const rapidjson::Value* s = Member(d, "scramble"))
                scramble = s->IsBool() && s->GetBool();
            std::vector<std::string> names;
            fs::path root = base / folder;
            if (!ListFiles(root, &names, &error))
                return false;
            for (const auto& name : names) {
                const std::string path = (root / name).string();
                std::string why = WhyNotInstallable(name);
                if (!why.empty()) {
                    error = "resource file '" + path + "' " + why + ": a device cannot install it";
                    return false;
                }
                if (name == "version" || name == "lists") {
                    error = "resource file '" + path + "' would overwrite the directory's own \"" + name +
                            "\" file";
                    return false;
                }
                FileEntry f;
                f.name = name;
                if (!ReadWholeFile(path, &f.bytes)) {
                    error = "cannot read '" + path + "'";
                    return false;
                }
                if (f.bytes.empty()) {
                    error = "resource file '" + path +
                            "' is empty: a device takes an empty download for a failure";
                    return false;
                }
                if (scramble && IsPicture(name)) {
                    ImageDecoder::Apply(reinterpret_cast<unsigned char*>(f.bytes.data()), f.bytes.size());
                }
                f.md5 = Md5(f.bytes);
                dir.files.push_back(std::move(f));
            }
            // A directory keeps its version while its files stay the same; any change bumps it.
            int oldVersion = 0;
            std::map<std::string, std::string> old;
            if (ReadOldLists(out / "res" / dir.name / "lists", &oldVersion, &old)) {
                std::map<std::string, std::string> now;
                for (const auto& f : dir.files)
                    now[f.name] = f.md5;
                dir.changed = now != old;
                dir.version = dir.changed ? oldVersion + 1 : oldVersion;
            }
            plan.directories.push_back(std::move(dir));
        }
        if (const rapidjson::Value* games = Member(*res, "games")) {
            if (!games->IsArray()) {
                error = w + ": \"games\" must be an array";
                return false;
            }
            size_t game = 0;
            for (const auto& g : games->GetArray()) {
                std::vector<std::string> names;
                if (!g.IsArray()) {
                    error = w + ": each game must be an array of directory names";
                    return false;
                }
                for (const auto& n : g.GetArray()) {
                    if (!n.IsString()) {
                        error = w + ": game " + std::to_string(game) +
                                " holds a directory name that is not a string";
                        return false;
                    }
                    if (!seen.count(n.GetString())) {
                        error = w + ": game " + std::to_string(game) + " names the directory '" +
                                n.GetString() + "', which is not in \"directories\"";
                        return false;
                    }
                    names.emplace_back(n.GetString());
                }
                plan.games.push_back(std::move(names));
                ++game;
            }
        }
        plan.haveResources = true;
    }
    if (!plan.haveScripts && !plan.haveResources) {
        error = where + ": neither \"scripts\" nor \"resources\" is given";
        return false;
    }

    // Everything is sound: write. The descriptor and each directory's "version" go last, so a
    // device that looks while this runs finds the previous state or a consistent new one.
    if (plan.haveScripts) {
        if (!Write(out / plan.packageName, plan.packageBytes, report))
            return false;
        report->lines.push_back(
            "wrote " + (out / plan.packageName).string() + " (" + std::to_string(plan.scripts.size()) +
            " scripts, " + std::to_string(plan.packageBytes.size()) + " bytes, md5 " + plan.packageMd5 + ")");
        rapidjson::Document d(rapidjson::kObjectType);
        auto& a = d.GetAllocator();
        d.AddMember("zip", rapidjson::Value(plan.packageName.c_str(), a), a);
        d.AddMember("md5", rapidjson::Value(plan.packageMd5.c_str(), a), a);
        if (!Write(out / plan.descriptorName, Json(d), report))
            return false;
        report->lines.push_back("wrote " + (out / plan.descriptorName).string());
    }
    if (plan.haveResources) {
        for (const auto& dir : plan.directories) {
            const fs::path folder = out / "res" / dir.name;
            // Files dropped from the directory go from the server too.
            std::set<std::string> keep{"version", "lists"};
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
            std::string lists = std::to_string(dir.version) + "\n";
            for (const auto& f : dir.files) {
                if (!Write(folder / f.name, f.bytes, report))
                    return false;
                lists += f.name + " " + f.md5 + "\n";
            }
            if (!Write(folder / "lists", lists, report) ||
                !Write(folder / "version", std::to_string(dir.version) + "\n", report)) {
                return false;
            }
            report->lines.push_back("wrote " + folder.string() + "/ (version " + std::to_string(dir.version) +
                                    ", " + std::to_string(dir.files.size()) + " files, " +
                                    (dir.changed ? "changed" : "unchanged") + ")");
        }
        rapidjson::Document d(rapidjson::kObjectType);
        auto& a = d.GetAllocator();
        d.AddMember("url", rapidjson::Value(resourceURL.c_str(), a), a);
        rapidjson::Value list(rapidjson::kArrayType), games(rapidjson::kArrayType);
        for (const auto& dir : plan.directories)
            list.PushBack(rapidjson::Value(dir.name.c_str(), a), a);
        for (const auto& g : plan.games) {
            rapidjson::Value names(rapidjson::kArrayType);
            for (const auto& n : g)
                names.PushBack(rapidjson::Value(n.c_str(), a), a);
            games.PushBack(names, a);
        }
        d.AddMember("list", list, a);
        d.AddMember("games", games, a);
        if (!Write(out / plan.catalogueName, Json(d), report))
            return false;
        report->lines.push_back("wrote " + (out / plan.catalogueName).string() + " (url " + resourceURL +
                                ")");
    }
    return true;
}

}  // namespace exshell
