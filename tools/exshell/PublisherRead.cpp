#include "exshell/PublisherSteps.h"

#include <rapidjson/error/en.h>

#include <algorithm>
#include <system_error>

#include "exshell/CheckCommand.h"
#include "exshell/FileIo.h"
#include "exshell/KeyFile.h"
#include "exshell/ToolText.h"
#include "kiv/Json.h"
#include "update/ContentFormat.h"

namespace fs = std::filesystem;

namespace exshell::publish_steps {

namespace {

bool Inside(const fs::path& path, const fs::path& folder) {
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

bool IsLoopbackHost(const std::string& host) {
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]";
}

// The base address devices put every file name after, by the rule every tool shares. Plain http is allowed
// with a warning, as a device allows it with a log line; on loopback nothing is on the path, so a local test
// server gets no warning.
bool CheckURL(const std::string& url, const std::string& where, PublishReport* report) {
    std::string host;
    if (!content_format::CheckBaseUrl(url, &host, nullptr)) {
        report->error = where + ": \"url\" '" + url +
                        "' must be an absolute http:// or https:// address with a host, without a query or "
                        "fragment";
        return false;
    }
    if (content_format::SchemeOf(url) == content_format::Scheme::kHttp && !IsLoopbackHost(host)) {
        report->warnings.push_back(
            "\"url\" '" + url +
            "' is plain http: anyone on the path can replace the scripts and resources "
            "devices download (devices log the same)");
    }
    return true;
}

// The project's keys, one row per object that has keys of its own; "directories[]" stands for each
// entry of "resources.directories".
struct KeyTable {
    const char* object;  // "" for the project object itself
    std::vector<std::string> keys;
};
const std::vector<KeyTable>& ProjectKeys() {
    static const std::vector<KeyTable> table = {
        {"", {"version", "url", "scripts", "resources"}},
        {"scripts", {"folder", "package", "descriptor", "encrypt"}},
        {"resources", {"catalogue", "directories", "games", content_format::kCatalogueParallel}},
        {"resources.directories[]", {"name", "folder", "scramble"}},
    };
    return table;
}

// A warning per key the publisher does not read, with the nearest known key: a typo such as
// "encrpyt" would otherwise ship the scripts unencrypted without a word.
void NameUnknown(const rapidjson::Value& object, const std::string& shown,
                 const std::vector<std::string>& known, PublishReport* report) {
    if (!object.IsObject())
        return;
    for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m) {
        const std::string key(m->name.GetString(), m->name.GetStringLength());
        if (std::find(known.begin(), known.end(), key) != known.end())
            continue;
        size_t distance = 0;
        const std::string nearest = NearestKey(key, known, &distance);
        std::string name = shown;
        if (!name.empty())
            name += ".";
        name += key;
        // One slip in three letters is a typo; further off, the nearest key is only a hint.
        const bool typo = distance <= std::max<size_t>(2, nearest.size() / 3);
        report->warnings.push_back(
            Quoted(name) + " is not a project key" +
            (typo ? ": likely a typo of " + Quoted(nearest) : " (the nearest is " + Quoted(nearest) + ")") +
            "; it is ignored");
    }
}

void NameUnknownKeys(const rapidjson::Value& doc, PublishReport* report) {
    for (const KeyTable& t : ProjectKeys()) {
        const std::string object = t.object;
        if (object.empty()) {
            NameUnknown(doc, "", t.keys, report);
        } else if (object == "resources.directories[]") {
            const rapidjson::Value* dirs = Member(doc, "resources");
            dirs = dirs ? Member(*dirs, "directories") : nullptr;
            if (!dirs || !dirs->IsArray())
                continue;
            for (rapidjson::SizeType i = 0; i < dirs->Size(); ++i)
                NameUnknown((*dirs)[i], "resources.directories[" + std::to_string(i) + "]", t.keys, report);
        } else if (const rapidjson::Value* v = Member(doc, t.object)) {
            NameUnknown(*v, object, t.keys, report);
        }
    }
}

}  // namespace

namespace {

std::string Named(const fs::path& path) {
    return "'" + path.string() + "'";
}

// A link met while listing: one that leads nowhere (dangling or a loop), or out of the folder being
// listed, is refused by its own path; a folder link inside is not followed (its files are listed
// where they are), which gets a warning. `*list` is set when the link is a file to list.
bool CheckLink(const fs::path& link, const fs::path& realRoot, bool* list, std::vector<std::string>* warnings,
               std::string* error) {
    *list = false;
    std::error_code ec;
    const fs::path to = fs::read_symlink(link, ec);
    const fs::file_status st = fs::status(link, ec);
    if (ec) {
        const bool loop = ec == std::errc::too_many_symbolic_link_levels;
        *error =
            Named(link) + (loop ? " is a link loop (through " : " is a dangling link (to ") + Named(to) + ")";
        return false;
    }
    const fs::path target = fs::canonical(link, ec);
    if (ec || !Inside(target, realRoot)) {
        *error = Named(link) + " is a link to " + Named(target) + ", outside " + Named(realRoot);
        return false;
    }
    if (fs::is_directory(st)) {
        warnings->push_back(Named(link) + " is a link to the folder " + Named(target) +
                            ": it is not followed, and its files are published only where they are");
    }
    *list = fs::is_regular_file(st);
    return true;
}

}  // namespace

// Regular files below `root`, sorted by relative name. `root` must stay inside the project's folder
// (the project file's own) and every link inside `root`, since either would publish (or, in a
// script package, unpack) a file from elsewhere; a link to a file goes by its own name.
bool ListFiles(const Project& project, const fs::path& root, std::vector<std::string>* names,
               std::vector<std::string>* warnings, std::string* error) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        *error = Named(root) + " is not a folder";
        return false;
    }
    const fs::path realBase = fs::canonical(project.base.empty() ? fs::path(".") : project.base, ec);
    const fs::path realRoot = fs::canonical(root, ec);
    if (ec || (realRoot != realBase && !Inside(realRoot, realBase))) {
        *error = "the folder " + Named(root) + " leads to " + Named(realRoot) +
                 ", outside the project folder " + Named(realBase) +
                 ": nothing outside the project is published";
        return false;
    }
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entryEc;
        bool list = false;
        if (it->is_symlink(entryEc)) {
            if (!CheckLink(it->path(), realRoot, &list, warnings, error))
                return false;
        } else {
            list = it->is_regular_file(entryEc);
        }
        if (list)
            names->push_back(it->path().lexically_relative(root).generic_string());
    }
    if (ec) {
        *error = "cannot list " + Named(root) + ": " + ec.message();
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
    const std::string listsSignature =
        std::string(content_format::kListsFile) + content_format::kSignatureSuffix;
    const std::string table = content_format::kFilesFile;
    for (const auto& d : plan->directories) {
        for (const auto& f : d.files) {
            if (f.name == listsSignature || f.name == table ||
                f.name == table + content_format::kSignatureSuffix) {
                report->error = "resource directory '" + d.plan.name + "' has a file named '" + f.name +
                                "', which its signed \"lists\" needs for itself";
                return false;
            }
            files.push_back(&f);
        }
    }
    const std::string keyMd5 = Md5(keyText);
    for (const FileEntry* f : files) {
        const bool same =
            f->source.empty() ? f->bytes == keyText : f->size == keyText.size() && f->md5 == keyMd5;
        if (same) {
            report->error =
                "the signing key '" + options.signKey + "' would be published as '" + f->name + "'";
            return false;
        }
    }
    report->signedWith = publicBase64;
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
    NameUnknownKeys(doc, report);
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
    project->key = options.key.empty() ? std::string(content_format::DefaultScriptKey()) : options.key;
    return true;
}

// The digest in the descriptor already in the output, read as a device reads it; empty when there
// is none a device would take.
std::string OldPackageMd5(const fs::path& path) {
    std::string text;
    content_format::Descriptor d;
    if (!ReadWholeFile(path.string(), &text) ||
        !content_format::ReadDescriptor(text.data(), text.size(), &d, nullptr, nullptr))
        return "";
    return d.md5;
}

}  // namespace exshell::publish_steps
