// `exshell promote` and `exshell rollout`: the release commands that work on a published tree
// without its content project. Promote makes one channel serve another's release; rollout changes
// the percentage of a staged rollout (0 halts it). Both change only descriptors and catalogues,
// always through WritePointer, after every file those name is in place.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "exshell/Cli.h"
#include "exshell/FileIo.h"
#include "exshell/KeyFile.h"
#include "exshell/PublisherSteps.h"
#include "exshell/ToolText.h"
#include "update/ContentFormat.h"
#include "update/FileManifest.h"
#include "update/ReleaseChoice.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace exshell {

namespace {

const char kPromoteHelp[] =
    "usage: exshell promote PUBLIC_DIR --from CHANNEL --to CHANNEL [--rollout P]\n"
    "                       [--sign-key KEYFILE]\n"
    "\n"
    "Makes PUBLIC_DIR/TO/ serve exactly the release of PUBLIC_DIR/FROM/ (every VERSION folder in\n"
    "it): the same package, resource files, lists and versions, byte for byte. The catalogue's\n"
    "\"url\" is changed to the target channel's folder (and so re-signed). Files named by their\n"
    "digest and resource files go first, each directory's lists and version after them, the\n"
    "descriptor and the catalogue last, so a device never reads a file that names one not there.\n"
    "Signed, the descriptor, the catalogue and each lists.json get a serial above both channels'\n"
    "and bind the rewritten files, so devices that followed TO take the copy as newer.\n"
    "\n"
    "  --rollout P   promote as a staged rollout to P percent (0 to 100) of the devices: what TO\n"
    "                serves now stays as the previous release the others take\n"
    "  --sign-key KEYFILE\n"
    "                the private key to sign the changed files with; needed when FROM is signed\n"
    "\n"
    "Exit status: 0 promoted, 1 refused with the reason, 2 bad usage.\n";

const char kRolloutHelp[] =
    "usage: exshell rollout PUBLIC_DIR [--channel CHANNEL] P [--sign-key KEYFILE]\n"
    "\n"
    "Sets the percentage of the staged rollout every descriptor and catalogue in PUBLIC_DIR (or\n"
    "PUBLIC_DIR/CHANNEL) carries to P (0 to 100), keeping its release and previous release.\n"
    "Devices read it at their next start: raising P takes more of them to the release; 0 is the\n"
    "halt, every device goes back to the previous release, with no new publish. A shell below\n"
    "the rollout level ignores the member and keeps the release at any P.\n"
    "\n"
    "  --channel CHANNEL  the channel's folder (as given to publish --channel)\n"
    "  --sign-key KEYFILE the private key to sign with; needed when the files are signed\n"
    "\n"
    "Exit status: 0 changed, 1 refused with the reason, 2 bad usage.\n";

constexpr size_t kMaxPointerBytes = 4 * 1024 * 1024;

// A descriptor or catalogue at the top of a VERSION folder: what points at the other files.
struct Pointer {
    std::string name;
    std::string text;
    bool catalogue = false;
    bool hasSignature = false;
};

bool IsSignatureName(const std::string& name) {
    const std::string suffix = content_format::kSignatureSuffix;
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool NoLink(const fs::path& path, std::string* why) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
        return true;
    *why = "'" + path.string() + "' is a symbolic link: links are not followed";
    return false;
}

// The descriptors and catalogues at the top of `dir`, by name; the other regular files in
// `others`. A file is a pointer when it reads as a catalogue or a descriptor does on a device.
bool ReadPointers(const fs::path& dir, std::vector<Pointer>* pointers, std::vector<std::string>* others,
                  std::string* why) {
    std::error_code ec;
    std::vector<std::string> names;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code fileEc;
        if (it->is_symlink(fileEc))
            return NoLink(it->path(), why);
        if (it->is_regular_file(fileEc))
            names.push_back(it->path().filename().string());
    }
    if (ec) {
        *why = "cannot read '" + dir.string() + "': " + ec.message();
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::error_code sizeEc;
        const uintmax_t size = fs::file_size(dir / name, sizeEc);
        std::string text;
        content_format::Catalogue c;
        content_format::Descriptor d;
        content_format::DescriptorFault fault;
        const bool readable = !IsSignatureName(name) && !sizeEc && size <= kMaxPointerBytes &&
                              ReadWholeFile((dir / name).string(), &text);
        const bool catalogue =
            readable && content_format::ReadCatalogue(text.data(), text.size(), &c, nullptr, nullptr);
        if (catalogue ||
            (readable && content_format::ReadDescriptor(text.data(), text.size(), &d, &fault, nullptr)))
            pointers->push_back({name, text, catalogue, false});
        else
            others->push_back(name);
    }
    for (Pointer& p : *pointers) {
        const std::string sig = p.name + content_format::kSignatureSuffix;
        auto at = std::find(others->begin(), others->end(), sig);
        if (at != others->end()) {
            p.hasSignature = true;
            others->erase(at);
        }
    }
    return true;
}

// Copies a file by streaming, to a temporary name and then over the target; an identical target
// is left alone. Counts what it wrote.
bool CopyFile(const fs::path& from, const fs::path& to, size_t* written, std::string* why) {
    if (!NoLink(from, why) || !NoLink(to, why))
        return false;
    std::string fromMd5, toMd5;
    uint64_t fromSize = 0, toSize = 0;
    if (!FileMd5(from.string(), &fromMd5, &fromSize)) {
        *why = "cannot read '" + from.string() + "'";
        return false;
    }
    if (FileMd5(to.string(), &toMd5, &toSize) && toSize == fromSize && toMd5 == fromMd5)
        return true;
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    bool wrote = true;
    const bool ok = WriteFileWith(to.string(), [&](int fd) {
        return ReadInChunks(from.string(), kStreamChunk,
                            [&](const char* data, size_t n) { wrote = wrote && WriteAllTo(fd, data, n); }) &&
               wrote;
    });
    if (!ok) {
        *why = "cannot copy '" + from.string() + "' to '" + to.string() + "'";
        return false;
    }
    ++*written;
    return true;
}

std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    value.Accept(w);
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// Sets `key` of `object` to `value`, in place when it is there, else at the end.
void SetMember(rapidjson::Value& object, const char* key, rapidjson::Value value,
               rapidjson::Document::AllocatorType& a) {
    auto m = object.FindMember(key);
    if (m != object.MemberEnd())
        m->value = value;
    else
        object.AddMember(rapidjson::Value(key, a), value, a);
}

// A descriptor's "catalogue_sha256" in `object`, moved from the digest it names to the new one.
void Rebind(rapidjson::Value& object, const std::vector<std::pair<std::string, std::string>>& moved,
            rapidjson::Document::AllocatorType& a) {
    auto bound = object.FindMember(content_format::kDescriptorCatalogue);
    if (bound == object.MemberEnd() || !bound->value.IsString())
        return;
    const std::string named = bound->value.GetString();
    for (const auto& [from, to] : moved) {
        if (named == from) {
            bound->value.SetString(to.c_str(), a);
            return;
        }
    }
}

// What a signed descriptor or catalogue gets besides its signature when promote or rollout
// rewrites it.
struct Stamp {
    // Above every serial the folder served, so a device that accepted any of its files takes
    // this one as newer (0: the tree is unsigned and carries none).
    long long serial = 0;
    // A catalogue's "dirs": the new digest of each directory's files table, by name.
    std::vector<std::pair<std::string, std::string>> tables;
    // A descriptor's "catalogue_sha256", and that of its rollout's "previous": from the digest of
    // the catalogue it bound to that of the catalogue written in its place.
    std::vector<std::pair<std::string, std::string>> catalogues, previousCatalogues;
};

bool Stamped(const std::string& text, const Stamp& stamp, std::string* out) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject())
        return false;
    auto& a = doc.GetAllocator();
    SetMember(doc, content_format::kSerial, rapidjson::Value(static_cast<int64_t>(stamp.serial)), a);
    auto dirs = doc.FindMember(content_format::kCatalogueDirs);
    for (const auto& [name, sha256] : stamp.tables) {
        if (dirs == doc.MemberEnd() || !dirs->value.IsObject())
            break;
        auto dir = dirs->value.FindMember(name.c_str());
        if (dir != dirs->value.MemberEnd() && dir->value.IsObject())
            SetMember(dir->value, content_format::kBindingFiles, rapidjson::Value(sha256.c_str(), a), a);
    }
    Rebind(doc, stamp.catalogues, a);
    auto rollout = doc.FindMember(release_choice::kRollout);
    if (rollout != doc.MemberEnd() && rollout->value.IsObject()) {
        auto previous = rollout->value.FindMember(release_choice::kRolloutPrevious);
        if (previous != rollout->value.MemberEnd() && previous->value.IsObject())
            Rebind(previous->value, stamp.previousCatalogues, a);
    }
    *out = Compact(doc);
    return true;
}

// Every descriptor and catalogue that promote and rollout change is written here, its signature
// after it: signed, it first gets `stamp`'s serial and bindings. `written` (may be null) is set to
// the bytes written, which a descriptor written later binds.
bool WritePointer(const fs::path& file, const std::string& text, const std::string& secretKey, bool sign,
                  const Stamp& stamp, std::string* written, std::string* why) {
    if (!NoLink(file, why))
        return false;
    std::string bytes = text;
    if (sign && !Stamped(text, stamp, &bytes)) {
        *why = "'" + file.string() + "' is not a JSON object";
        return false;
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (!WriteWholeFile(file.string(), bytes)) {
        *why = "cannot write '" + file.string() + "'";
        return false;
    }
    if (written)
        *written = bytes;
    const fs::path sig = file.string() + content_format::kSignatureSuffix;
    if (!sign) {
        // A signature left from before would no longer match.
        fs::remove(sig, ec);
        return true;
    }
    if (!NoLink(sig, why))
        return false;
    if (!WriteWholeFile(sig.string(),
                        content_signature::SignatureFile(secretKey, bytes.data(), bytes.size()))) {
        *why = "cannot write '" + sig.string() + "'";
        return false;
    }
    return true;
}

// A directory's files table copied into the target, stamped with `serial` and signed again;
// `sha256` is set to its new digest. A directory without one (an unsigned tree) is left alone.
bool StampTable(const fs::path& table, long long serial, const std::string& secretKey, std::string* sha256,
                std::string* why) {
    std::string text, bytes;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(table, ec)))
        return true;
    if (!ReadWholeFile(table.string(), &text) || !Stamped(text, Stamp{serial, {}, {}, {}}, &bytes)) {
        *why = "'" + table.string() + "' cannot be read as a JSON object";
        return false;
    }
    if (!WriteWholeFile(table.string(), bytes) ||
        !WriteWholeFile(table.string() + content_format::kSignatureSuffix,
                        content_signature::SignatureFile(secretKey, bytes.data(), bytes.size()))) {
        *why = "cannot write '" + table.string() + "' and its signature";
        return false;
    }
    *sha256 = content_signature::Sha256Hex(bytes.data(), bytes.size());
    return true;
}

// The catalogue's text with another "url", all else as it was.
bool WithUrl(const std::string& text, const std::string& url, std::string* out) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember(content_format::kCatalogueUrl))
        return false;
    doc[content_format::kCatalogueUrl].SetString(url.c_str(), doc.GetAllocator());
    *out = Compact(doc);
    return true;
}

// The subfolders of `dir`, sorted: its VERSION folders.
std::vector<std::string> Subfolders(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code e;
        if (it->is_directory(e) && !it->is_symlink(e))
            names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The folder of a VERSION folder that holds the resource folders of staged releases.
constexpr char kReleasesFolder[] = "releases";

// The highest serial a device may hold for a signed file of the VERSION folder `version`: its
// descriptors, catalogues and files tables, and those of each staged release's folder.
long long HighestSerial(const fs::path& version) {
    long long highest = TreeSerial(version.string());
    for (const auto& name : Subfolders(version / kReleasesFolder))
        highest = std::max(highest, TreeSerial((version / kReleasesFolder / name).string()));
    return highest;
}

bool ReadKey(const std::string& keyFile, std::string* secretKey, std::string* why) {
    if (keyFile.empty())
        return true;
    std::string publicBase64;
    return ReadSecretKey(keyFile, secretKey, &publicBase64, why);
}

struct PromoteJob {
    fs::path from, to;             // the VERSION folders
    std::string fromPath, toPath;  // "/CHANNEL/VERSION/", as in the catalogue's url
    int rollout = -1;
    std::string secretKey;
    size_t written = 0;
    std::vector<std::string> lines;
    // With a rollout: from the digest of the catalogue the target served to that of the previous
    // catalogue its rollout carries, for the previous descriptor's binding.
    std::vector<std::pair<std::string, std::string>> previousCatalogues;
};

// One resource directory of the catalogue: its files first, then "lists" with its signature, then
// "version", each only when its bytes differ.
bool CopyDirectory(const fs::path& from, const fs::path& to, size_t* written, std::string* why) {
    const std::string lists = content_format::kListsFile;
    const std::string last[] = {lists, lists + content_format::kSignatureSuffix,
                                content_format::kVersionFile};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e;
        if (it->is_symlink(e))
            return NoLink(it->path(), why);
        const std::string rel = it->path().lexically_relative(from).generic_string();
        if (!it->is_regular_file(e) || std::find(std::begin(last), std::end(last), rel) != std::end(last))
            continue;
        if (!CopyFile(it->path(), to / rel, written, why))
            return false;
    }
    for (const auto& name : last) {
        std::error_code e;
        if (fs::exists(fs::symlink_status(from / name, e)) && !CopyFile(from / name, to / name, written, why))
            return false;
    }
    return true;
}

// What the source's pointers say: whether they are signed and the package's digest. False for a
// source that is itself in a staged rollout.
bool InspectSource(const PromoteJob& job, const std::vector<Pointer>& pointers, bool* isSigned,
                   std::string* packageMd5, std::string* why) {
    for (const Pointer& p : pointers) {
        release_choice::Rollout r;
        if (release_choice::ReadRollout(p.text.data(), p.text.size(), &r)) {
            *why = "'" + (job.from / p.name).string() + "' is itself in a staged rollout (" +
                   std::to_string(r.percent) + "%): promote a release that is out in full";
            return false;
        }
        *isSigned = *isSigned || p.hasSignature;
        content_format::Descriptor d;
        content_format::DescriptorFault fault;
        if (!p.catalogue && content_format::ReadDescriptor(p.text.data(), p.text.size(), &d, &fault, nullptr))
            *packageMd5 = d.md5;
    }
    return true;
}

// A pointer as promote writes it into the target.
struct Rewritten {
    const Pointer* pointer;
    std::string text;
};

// A catalogue's resource folder in the source, relative to its VERSION folder ("res/").
struct CatalogueMove {
    Rewritten* rewritten;
    content_format::Catalogue catalogue;
    std::string rest;
    std::string target;                                       // the same in the target
    std::vector<std::pair<std::string, std::string>> tables;  // signed: each directory's new table digest
};

// The resource folder of each catalogue, and the directories with their versions for the
// release's name.
bool PlanCatalogues(const PromoteJob& job, std::vector<Rewritten>* out, std::vector<CatalogueMove>* moves,
                    std::vector<std::pair<std::string, int>>* dirs, std::string* why) {
    for (Rewritten& r : *out) {
        if (!r.pointer->catalogue)
            continue;
        CatalogueMove move{&r, {}, "", "", {}};
        const std::string& text = r.pointer->text;
        content_format::ReadCatalogue(text.data(), text.size(), &move.catalogue, nullptr, nullptr);
        const std::string& url = move.catalogue.url;
        const size_t at = url.find(job.fromPath);
        move.rest = at == std::string::npos ? "" : url.substr(at + job.fromPath.size());
        if (at == std::string::npos || move.rest.empty() || move.rest.back() != '/' ||
            !content_format::IsInsideName(move.rest)) {
            *why = "'" + (job.from / r.pointer->name).string() + "': its \"url\" " + url +
                   " does not lead into " + job.fromPath + ", the channel's folder";
            return false;
        }
        for (const auto& name : move.catalogue.list) {
            std::string version;
            ReadWholeFile((job.from / move.rest / name / content_format::kVersionFile).string(), &version);
            dirs->emplace_back(name, content_format::LeadingInt(version.data(), version.size()));
        }
        moves->push_back(std::move(move));
    }
    return true;
}

// Copies each catalogue's directories and points its "url" at them. A rollout keeps the target's
// directories for the previous release: the new ones go into a folder of the release's own.
bool MoveResources(PromoteJob* job, std::vector<CatalogueMove>* moves, const std::string& release,
                   std::string* why) {
    for (CatalogueMove& move : *moves) {
        const std::string target = job->rollout < 0 ? move.rest
                                                    : std::string(kReleasesFolder) + "/" + release + "/" +
                                                          std::string(content_format::kResourceFolder) + "/";
        move.target = target;
        for (const auto& name : move.catalogue.list) {
            if (content_format::IsInsideName(name) &&
                !CopyDirectory(job->from / move.rest / name, job->to / target / name, &job->written, why))
                return false;
        }
        const std::string& url = move.catalogue.url;
        const Pointer& p = *move.rewritten->pointer;
        if (!WithUrl(p.text, url.substr(0, url.find(job->fromPath)) + job->toPath + target,
                     &move.rewritten->text)) {
            *why = "cannot change the \"url\" of '" + (job->from / p.name).string() + "'";
            return false;
        }
    }
    return true;
}

// With a rollout, what the target serves now becomes the previous release.
bool AddRollouts(PromoteJob* job, const std::string& release, std::vector<Rewritten>* out, std::string* why) {
    for (auto& r : *out) {
        std::string current, previous;
        const fs::path path = job->to / r.pointer->name;
        if (!ReadWholeFile(path.string(), &current)) {
            *why = "--rollout: '" + path.string() +
                   "' is missing: there is no previous release for devices outside the rollout";
            return false;
        }
        if (!publish_steps::PreviousOf(current, &previous) ||
            !release_choice::WithRollout(r.text, {release, job->rollout, previous}, &r.text)) {
            *why = "--rollout: '" + path.string() + "' is not a JSON object";
            return false;
        }
        if (r.pointer->catalogue)
            job->previousCatalogues.emplace_back(
                content_signature::Sha256Hex(current.data(), current.size()),
                content_signature::Sha256Hex(previous.data(), previous.size()));
    }
    job->lines.push_back(RolloutReach(release, job->rollout));
    return true;
}

// Every file beside the pointers (the packages and script manifests, named by their digest), and
// the store of script files the manifests name: all before any pointer.
bool CopyBesidePointers(PromoteJob* job, const std::vector<std::string>& others, std::string* why) {
    for (const auto& name : others) {
        if (!CopyFile(job->from / name, job->to / name, &job->written, why))
            return false;
    }
    const fs::path store = job->from / file_manifest::kStoreFolder;
    std::error_code ec;
    return !fs::is_directory(fs::symlink_status(store, ec)) ||
           CopyDirectory(store, job->to / file_manifest::kStoreFolder, &job->written, why);
}

bool PromoteVersion(PromoteJob* job, std::string* why) {
    std::vector<Pointer> pointers;
    std::vector<std::string> others;
    if (!ReadPointers(job->from, &pointers, &others, why))
        return false;
    if (pointers.empty()) {
        *why = "'" + job->from.string() + "' holds no descriptor or catalogue";
        return false;
    }
    bool isSigned = false;
    std::string packageMd5;
    if (!InspectSource(*job, pointers, &isSigned, &packageMd5, why))
        return false;
    if (isSigned && job->secretKey.empty()) {
        *why = "'" + job->from.string() + "' is signed: give --sign-key to sign what promote changes";
        return false;
    }
    // Above both trees, read before anything is copied: devices that followed the target take the
    // copy as newer.
    Stamp stamp;
    if (isSigned)
        stamp.serial = std::max(HighestSerial(job->to), HighestSerial(job->from)) + 1;
    if (!CopyBesidePointers(job, others, why))
        return false;
    std::vector<Rewritten> out;
    out.reserve(pointers.size());
    for (const Pointer& p : pointers)
        out.push_back({&p, p.text});
    std::vector<CatalogueMove> moves;
    std::vector<std::pair<std::string, int>> dirs;
    if (!PlanCatalogues(*job, &out, &moves, &dirs, why))
        return false;
    const std::string release = publish_steps::ReleaseName(packageMd5, dirs);
    if (!MoveResources(job, &moves, release, why))
        return false;
    for (CatalogueMove& move : moves) {
        for (const auto& name : move.catalogue.list) {
            std::string sha256;
            if (isSigned && content_format::IsInsideName(name) &&
                !StampTable(job->to / move.target / name / content_format::kFilesFile, stamp.serial,
                            job->secretKey, &sha256, why))
                return false;
            if (!sha256.empty())
                move.tables.emplace_back(name, sha256);
        }
    }
    if (job->rollout >= 0 && !AddRollouts(job, release, &out, why))
        return false;
    stamp.previousCatalogues = job->previousCatalogues;
    // The pointers last, once everything they name is in place; signed, the catalogues before the
    // descriptors that bind them.
    for (const bool catalogues : {true, false}) {
        for (const auto& r : out) {
            if (isSigned && r.pointer->catalogue != catalogues)
                continue;
            if (!isSigned && !catalogues)
                break;
            Stamp own = stamp;
            for (const CatalogueMove& m : moves) {
                if (m.rewritten == &r)
                    own.tables = m.tables;
            }
            std::string written;
            if (!WritePointer(job->to / r.pointer->name, r.text, job->secretKey, isSigned, own, &written,
                              why))
                return false;
            if (r.pointer->catalogue)
                stamp.catalogues.emplace_back(
                    content_signature::Sha256Hex(r.pointer->text.data(), r.pointer->text.size()),
                    content_signature::Sha256Hex(written.data(), written.size()));
            job->lines.push_back("wrote " + (job->to / r.pointer->name).string());
        }
    }
    return true;
}

// A descriptor or catalogue whose rollout percentage `exshell rollout` changes.
struct Change {
    fs::path file;
    std::string text;
    bool sign;
    bool catalogue;
    std::string old;  // the file's bytes before
    long long serial;
};

bool WriteChanges(const std::vector<Change>& changes, const std::string& secretKey, std::string* why) {
    // Signed, the catalogues before the descriptors, which bind their new bytes.
    std::vector<std::pair<std::string, std::string>> catalogues;
    for (const bool catalogue : {true, false}) {
        for (const Change& c : changes) {
            if ((c.sign ? c.catalogue : true) != catalogue)
                continue;
            Stamp stamp;
            stamp.serial = c.serial;
            stamp.catalogues = catalogues;
            std::string written;
            if (!WritePointer(c.file, c.text, secretKey, c.sign, stamp, &written, why))
                return false;
            if (c.catalogue)
                catalogues.emplace_back(content_signature::Sha256Hex(c.old.data(), c.old.size()),
                                        content_signature::Sha256Hex(written.data(), written.size()));
            std::printf("wrote %s\n", c.file.string().c_str());
        }
    }
    return true;
}

}  // namespace

int PromoteCommand(const std::vector<std::string>& args) {
    std::string publicDir, from, to, keyFile;
    int rollout = -1;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) {
            std::fputs(kPromoteHelp, stdout);
            return kExitOk;
        } else if (a == "--from" || a == "--to" || a == "--sign-key") {
            if (i + 1 >= args.size())
                return UsageError("promote", a + " needs a value");
            (a == "--from" ? from : a == "--to" ? to : keyFile) = args[++i];
        } else if (a == "--rollout") {
            if (i + 1 >= args.size() || !ParsePercent(args[++i], &rollout))
                return UsageError("promote", "--rollout needs a whole number from 0 to 100");
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("promote", "unknown option '" + a + "'");
        } else if (publicDir.empty()) {
            publicDir = a;
        } else {
            return UsageError("promote", "more than one folder given");
        }
    }
    if (publicDir.empty())
        return UsageError("promote", "no published folder given");
    if (!release_choice::IsChannelName(from) || !release_choice::IsChannelName(to))
        return UsageError("promote", "--from and --to need channel names (letters, digits, - and _)");
    if (from == to)
        return UsageError("promote", "--from and --to name the same channel");
    std::string why, secretKey;
    if (!ReadKey(keyFile, &secretKey, &why))
        return Failure("promote", why);
    const std::vector<std::string> versions = Subfolders(fs::path(publicDir) / from);
    if (versions.empty())
        return Failure("promote", "'" + (fs::path(publicDir) / from).string() + "' holds no release");
    size_t written = 0;
    for (const auto& v : versions) {
        PromoteJob job;
        job.from = fs::path(publicDir) / from / v;
        job.to = fs::path(publicDir) / to / v;
        job.fromPath = "/" + from;
        job.fromPath += "/" + v + "/";
        job.toPath = "/" + to;
        job.toPath += "/" + v + "/";
        job.rollout = rollout;
        job.secretKey = secretKey;
        if (!NoLink(fs::path(publicDir) / to, &why) || !PromoteVersion(&job, &why))
            return Failure("promote", why);
        for (const auto& l : job.lines)
            std::printf("%s\n", l.c_str());
        written += job.written;
    }
    std::printf("promoted %s to %s: %zu files copied\n", from.c_str(), to.c_str(), written);
    return kExitOk;
}

int RolloutCommand(const std::vector<std::string>& args) {
    std::string publicDir, channel, keyFile;
    int percent = -1;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) {
            std::fputs(kRolloutHelp, stdout);
            return kExitOk;
        } else if (a == "--channel" || a == "--sign-key") {
            if (i + 1 >= args.size())
                return UsageError("rollout", a + " needs a value");
            (a == "--channel" ? channel : keyFile) = args[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("rollout", "unknown option '" + a + "'");
        } else if (publicDir.empty()) {
            publicDir = a;
        } else if (percent < 0) {
            if (!ParsePercent(a, &percent))
                return UsageError("rollout", "the percentage must be a whole number from 0 to 100");
        } else {
            return UsageError("rollout", "more than one percentage given");
        }
    }
    if (publicDir.empty() || percent < 0)
        return UsageError("rollout", "give the published folder and the percentage");
    if (!channel.empty() && !release_choice::IsChannelName(channel))
        return UsageError("rollout", "--channel needs a channel name (letters, digits, - and _)");
    std::string why, secretKey;
    if (!ReadKey(keyFile, &secretKey, &why))
        return Failure("rollout", why);
    const fs::path root = channel.empty() ? fs::path(publicDir) : fs::path(publicDir) / channel;
    std::vector<Change> changes;
    std::string release;
    for (const auto& v : Subfolders(root)) {
        // A halt or a new percentage must be taken by devices that accepted the file before.
        const long long serial = HighestSerial(root / v) + 1;
        std::vector<Pointer> pointers;
        std::vector<std::string> others;
        if (!ReadPointers(root / v, &pointers, &others, &why))
            return Failure("rollout", why);
        for (const Pointer& p : pointers) {
            release_choice::Rollout r;
            if (!release_choice::ReadRollout(p.text.data(), p.text.size(), &r))
                continue;
            const fs::path file = root / v / p.name;
            if (p.hasSignature && secretKey.empty())
                return Failure("rollout",
                               "'" + file.string() + "' is signed: give --sign-key to sign it again");
            r.percent = percent;
            std::string text;
            if (!release_choice::WithRollout(p.text, r, &text))
                return Failure("rollout", "cannot change '" + file.string() + "'");
            changes.push_back({file, text, p.hasSignature, p.catalogue, p.text, serial});
            release = r.release;
        }
    }
    if (changes.empty())
        return Failure("rollout", "no descriptor or catalogue in '" + root.string() + "' carries a rollout");
    if (!WriteChanges(changes, secretKey, &why))
        return Failure("rollout", why);
    std::printf("%s\n", RolloutReach(release, percent).c_str());
    return kExitOk;
}

}  // namespace exshell
