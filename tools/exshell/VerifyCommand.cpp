/*
 * Walks a published folder, collects what would make a device refuse or miss content, prints it
 * and sets the exit status. VerifyCommand parses the arguments and calls VerifyTree, which runs
 * one Verifier. Control goes down the tree: version folders, their descriptors and catalogues, the
 * resource directories a catalogue names, and the files those directories list. All levels append
 * to one list of findings, marked as failing or as a note. A check that cannot go on reports and
 * returns, so the rest of the tree is still visited.
 */
#include "exshell/VerifyCommand.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exshell/Cli.h"
#include "exshell/FileIo.h"
#include "exshell/ToolText.h"
#include "kiv/Json.h"
#include "update/ContentFormat.h"
#include "update/ReleaseChoice.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace exshell {

namespace {

const char kHelp[] =
    "usage: exshell verify PUBLIC_DIR [--pubkey BASE64]\n"
    "\n"
    "Checks a published tree (the folder of 'exshell publish --out', or one version folder in it)\n"
    "the way a device will use it: the descriptor against the package's digests, the catalogue's\n"
    "names against the resource folders, each directory's \"version\" against its \"lists\", and\n"
    "every \"lists\" digest against its file. With --pubkey (the value an app puts in\n"
    "\"content_pubkey\") the descriptor, the catalogue and every \"lists\" must carry a signature by\n"
    "that key. In a signed tree it also checks what the catalogue's \"dirs\" binds (each\n"
    "directory's \"lists\" and lists.json, each file's size and SHA-256), the catalogue the\n"
    "descriptor names, and that no signed file has expired. Prints one line per finding; notes\n"
    "name what no device uses.\n"
    "\n"
    "Exit status: 0 when nothing is wrong (notes do not count), 1 with findings (or when\n"
    "PUBLIC_DIR is not a folder), 2 for bad usage.\n";

// Upper-case digits fail on purpose: digests are compared as plain strings with the lower-case
// output of Md5, so "AB..." could never equal "ab...".
bool IsLowerHex(const std::string& s, size_t size) {
    return s.size() == size && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// How a finding names a resource directory: "PREFIXres/NAME/" (or the folder of a staged release).
std::string ShownDirectory(const std::string& prefix, const std::string& name,
                           const std::string& resources = content_format::kResourceFolder) {
    return prefix + resources + "/" + name + "/";
}

// The folder of the version folder `folder` that a catalogue's "url" leads into: what follows the
// version's own segment ("res", or "releases/NAME/res" for a staged release); "res" when the
// address does not name the version folder.
std::string ResourceFolderOf(const std::string& folder, const std::string& url) {
    // A folder given with a trailing slash, such as "out/2/", has an empty last component after
    // normalizing, so its parent "out/2" supplies the name "2".
    fs::path version = fs::path(folder).lexically_normal();
    if (version.filename().empty())
        version = version.parent_path();
    const std::string segment = "/" + version.filename().string() + "/";
    // The last match counts, because an earlier part of the address may carry the same name. For
    // the folder "out/2" and an address ending in "/2/app/2/res/", the segment is "/2/" and the
    // rest is "res/".
    const size_t at = url.rfind(segment);
    if (at == std::string::npos)
        return content_format::kResourceFolder;
    std::string rest = url.substr(at + segment.size());
    // The rest must end in "/" to name a folder. "releases/b/res/" passes and loses its slash,
    // giving "releases/b/res"; an empty rest or "res" without the slash falls back to the default
    // folder.
    if (rest.empty() || rest.back() != '/')
        return content_format::kResourceFolder;
    rest.pop_back();
    // The result is joined to a path on disk, so a rest that would lead out of the version folder
    // is replaced by the default.
    return content_format::IsInsideName(rest) ? rest : content_format::kResourceFolder;
}

// A top-level JSON file of a version folder that is a descriptor or a catalogue.
struct JsonFile {
    enum Kind { kDescriptor, kCatalogue };
    std::string name;
    Kind kind = kDescriptor;
    // The file exactly as read. Signatures and digests are taken over these bytes, so they must
    // not be rebuilt from the parsed document.
    std::string bytes;
    rapidjson::Document doc;  // parsed, for what a device passes over; may hold a parse error
};

// Holds one pass over a tree. The check methods hand results on through findings_, and through the
// set of listed directory names that checkVersion passes down. Use a new object for each pass,
// since run() moves the findings out.
class Verifier {
  public:
    Verifier(std::string root, std::string key) : root_(std::move(root)), key_(std::move(key)) {}

    std::vector<VerifyFinding> run() {
        std::error_code ec;
        // The root itself is tried first, so a single version folder can be checked alone; its
        // findings then carry no folder prefix. Otherwise its subfolders are tried, and a finding
        // in "2" starts with "2/".
        if (isVersionFolder(root_)) {
            checkVersion(root_, "");
        } else {
            std::vector<fs::path> folders;
            // With the error code form a folder that cannot be read does not throw; it yields no
            // entries and ends in the "no published version" finding below.
            for (const auto& e : fs::directory_iterator(root_, ec)) {
                // is_directory follows links, so links are excluded separately: a linked folder is
                // neither checked nor noted.
                if (e.is_directory(ec) && !e.is_symlink(ec))
                    folders.push_back(e.path());
            }
            // Directory iteration has no set order; sorting makes two runs over the same tree
            // print the same lines. The order is by text, so "10" comes before "2".
            std::sort(folders.begin(), folders.end());
            int versions = 0;
            for (const fs::path& folder : folders) {
                const std::string name = folder.filename().string();
                if (isVersionFolder(folder.string())) {
                    ++versions;
                    checkVersion(folder.string(), name + "/");
                } else {
                    note(name + "/", "holds no descriptor or catalogue; no device asks for it");
                }
            }
            if (versions == 0)
                add(".", "holds no published version: no folder with a descriptor or a catalogue");
        }
        // The move is explicit because a member is not moved from on return by itself; it saves
        // copying the list.
        return std::move(findings_);
    }

  private:
    // A finding added here makes the command exit with a failure, while one from note() is printed
    // but does not count.
    void add(const std::string& file, const std::string& problem) {
        findings_.push_back(VerifyFinding{file, problem, true});
    }
    void note(const std::string& file, const std::string& problem) {
        findings_.push_back(VerifyFinding{file, problem, false});
    }

    // The JSON files at the top of a version folder that are a descriptor (an object with "zip" or
    // "md5") or a catalogue (with "list" or "games"), and those of the default names whatever they
    // hold: a device asks for them by name and refuses what it cannot read. Names sorted.
    static std::vector<std::unique_ptr<JsonFile>> IndexFiles(const std::string& folder) {
        std::vector<std::unique_ptr<JsonFile>> out;
        std::error_code ec;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            // The extension is the last one, so a signature such as "x.json.sig" is not taken for
            // a JSON file.
            if (e.is_regular_file(ec) && e.path().extension() == ".json")
                files.push_back(e.path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& path : files) {
            auto f = std::make_unique<JsonFile>();
            if (!ReadWholeFile(path.string(), &f->bytes))
                continue;
            f->name = path.filename().string();
            Kiv::ParseJson(&f->doc, f->bytes.c_str(), f->bytes.size());
            // HasMember may be called on an object only, so a file that fails to parse, or holds
            // an array, stops here and can be kept by its default name alone.
            const bool object = !f->doc.HasParseError() && f->doc.IsObject();
            const bool descriptor = object && (f->doc.HasMember(content_format::kDescriptorZip) ||
                                               f->doc.HasMember(content_format::kDescriptorMd5));
            const bool catalogue = object && (f->doc.HasMember(content_format::kCatalogueList) ||
                                              f->doc.HasMember(content_format::kCatalogueGames));
            // Content goes before name. A file with both "zip" and "list" is a descriptor, and one
            // with the default descriptor's name that holds just "list" is a catalogue. A broken
            // file with a default name is still kept, so that the later check reports why it
            // cannot be read.
            if (descriptor || (!catalogue && f->name == content_format::kDefaultDescriptor))
                f->kind = JsonFile::kDescriptor;
            else if (catalogue || f->name == content_format::kDefaultCatalogue)
                f->kind = JsonFile::kCatalogue;
            else
                continue;
            out.push_back(std::move(f));
        }
        return out;
    }

    // Reads and parses the folder's JSON files, and checkVersion does so again, so this is not a
    // cheap test.
    static bool isVersionFolder(const std::string& folder) { return !IndexFiles(folder).empty(); }

    // With a key: the ".sig" beside `path` must be a signature by it over the file's bytes.
    void checkSignature(const std::string& path, const std::string& shown, const std::string& bytes) {
        if (key_.empty())
            return;
        std::string sig;
        std::error_code ec;
        // Without a ".sig" file the signature stays empty and Verify is still called, so its
        // result gives the wording for a missing signature too.
        if (fs::exists(path + content_format::kSignatureSuffix, ec))
            ReadWholeFile(path + content_format::kSignatureSuffix, &sig);
        const content_signature::Check check =
            content_signature::Verify(key_, bytes.data(), bytes.size(), sig.data(), sig.size());
        if (check != content_signature::Check::kOk)
            add(shown,
                std::string(content_signature::Describe(check)) + "; a device with this key refuses it");
    }

    void checkVersion(const std::string& folder, const std::string& prefix) {
        // Names gathered from all catalogues of this folder, including the previous ones inside
        // rollouts. It must be complete before the search for leftovers below.
        std::set<std::string> listed;
        bool sawCatalogue = false;
        const auto files = IndexFiles(folder);
        for (const auto& f : files) {
            const std::string path = (fs::path(folder) / f->name).string();
            if (f->kind == JsonFile::kDescriptor) {
                // A descriptor's result does not matter here, but a catalogue must be readable
                // before its silence about a folder means anything.
                checkDescriptor(folder, prefix, *f);
            } else if (checkCatalogue(folder, prefix, *f, &listed)) {
                sawCatalogue = true;
            }
            checkSignature(path, prefix + f->name, f->bytes);
            checkRollout(folder, prefix, *f, &listed);
            checkFreshness(prefix + f->name, f->bytes);
        }
        // Runs after the loop over the files because it matches descriptors against catalogues and
        // so needs the full set.
        checkBoundCatalogue(files, prefix);
        // Folders of res/ that no catalogue names are left over from earlier publishes.
        const fs::path res = fs::path(folder) / content_format::kResourceFolder;
        std::error_code ec;
        // If no catalogue could be read, the listed names are incomplete and perfectly good
        // folders would be noted as leftovers, so the search is skipped.
        if (!sawCatalogue || !fs::is_directory(res, ec))
            return;
        std::vector<std::string> folders;
        for (const auto& e : fs::directory_iterator(res, ec)) {
            if (e.is_directory(ec))
                folders.push_back(e.path().filename().string());
        }
        std::sort(folders.begin(), folders.end());
        for (const std::string& name : folders) {
            if (!listed.count(name))
                note(ShownDirectory(prefix, name), "is not named in the catalogue; no device fetches it");
        }
    }

    // A staged rollout: which shells it reaches, and the previous package its devices outside take.
    // The previous catalogue's directories are checked as the catalogue's own are, under the
    // name "FILE's \"previous\"".
    void checkRollout(const std::string& folder, const std::string& prefix, const JsonFile& f,
                      std::set<std::string>* listed) {
        release_choice::Rollout r;
        // A file for which no rollout can be read has nothing to check here; its plain content was
        // handled before this call.
        if (!release_choice::ReadRollout(f.bytes.data(), f.bytes.size(), &r))
            return;
        note(prefix + f.name, RolloutReach(r.release, r.percent));
        if (f.kind == JsonFile::kCatalogue) {
            // The previous catalogue has no file of its own: it is carried as text inside this
            // one. It is wrapped as a JsonFile to go through the same check, which reads the name
            // and the bytes and never the parsed document, left empty here.
            JsonFile previous;
            previous.name = f.name + "'s \"previous\"";
            previous.kind = JsonFile::kCatalogue;
            previous.bytes = r.previous;
            // Adds the previous catalogue's names to the same set, so a folder that just the
            // devices outside the rollout need is not noted as a leftover.
            checkCatalogue(folder, prefix, previous, listed);
            return;
        }
        content_format::Descriptor previous;
        if (!content_format::ReadDescriptor(r.previous.data(), r.previous.size(), &previous, nullptr,
                                            nullptr))
            return;
        std::error_code ec;
        std::string bytes;
        // The read in this condition also fills the bytes that the digest comparison in the next
        // branch uses, so the order of the branches matters.
        if (!fs::is_regular_file(fs::path(folder) / previous.zip, ec) ||
            !ReadWholeFile((fs::path(folder) / previous.zip).string(), &bytes))
            add(prefix + f.name, "the previous release's package " + previous.zip +
                                     " is missing; devices outside the rollout fail to update");
        else if (Md5(bytes) != previous.md5 ||
                 (!previous.sha256.empty() &&
                  content_signature::Sha256Hex(bytes.data(), bytes.size()) != previous.sha256))
            add(prefix + f.name, "the previous release's package " + previous.zip +
                                     " differs from its digests; devices outside the rollout refuse it");
    }

    // Goes from the descriptor's text to the package it names. It returns where later checks would
    // have nothing to work on, such as an empty "zip" or a missing package, and goes on after a
    // bad digest so that one run shows several faults.
    void checkDescriptor(const std::string& folder, const std::string& prefix, const JsonFile& f) {
        const std::string shown = prefix + f.name;
        content_format::Descriptor d;
        std::string why;
        if (!content_format::ReadDescriptor(f.bytes.data(), f.bytes.size(), &d, nullptr, &why)) {
            add(shown, why + "; a device refuses it");
            return;
        }
        const std::string& zip = d.zip;
        const std::string& md5 = d.md5;
        const std::string& sha256 = d.sha256;
        if (zip.empty()) {
            add(shown, "\"zip\" is empty; a device cannot fetch the package");
            return;
        }
        if (!IsLowerHex(md5, 32))
            add(shown, "\"md5\" is not 32 lower-case hex digits; a device never matches it");
        // A device reads a "sha256" of another type as none.
        const rapidjson::Value* member = nullptr;
        // The reader gives an empty "sha256" both when it is absent and when it has the wrong
        // type. The parsed document is asked as well, to tell the two apart.
        if (f.doc.IsObject() && f.doc.HasMember(content_format::kDescriptorSha256))
            member = &f.doc[content_format::kDescriptorSha256];
        // An empty string counts as present, so it is reported by the comparison at the end and
        // not as absent. A number such as 5 counts as absent: it is reported as not a string and,
        // with a key, also as missing.
        const bool haveSha256 = !sha256.empty() || (member && member->IsString());
        if (member && !member->IsString())
            add(shown, "\"sha256\" is not a string");
        if (!haveSha256 && !key_.empty())
            add(shown, "has no \"sha256\"; a device with this key refuses the package");
        // Must come before the name is joined to the folder, or a name leading outside would have
        // this check read a file elsewhere.
        if (!content_format::IsInsideName(zip)) {
            add(shown, "\"zip\" " + Quoted(zip) + " leaves the version folder");
            return;
        }
        const fs::path package = fs::path(folder) / zip;
        std::string bytes;
        std::error_code ec;
        if (!fs::is_regular_file(package, ec) || !ReadWholeFile(package.string(), &bytes)) {
            add(shown, "names the package " + Quoted(zip) + ", but " + prefix + zip + " is missing");
            return;
        }
        // Handled before the digests, because an empty package can match its own MD5 and still
        // never install.
        if (bytes.empty()) {
            add(prefix + zip, "is empty; a device takes an empty download for a failure");
            return;
        }
        if (Md5(bytes) != md5)
            add(shown, "\"md5\" is " + md5 + " but " + prefix + zip + " has " + Md5(bytes) +
                           "; a device refuses the package");
        // Compared without --pubkey too, so a wrong "sha256" shows up even when the key is not at
        // hand.
        if (haveSha256 && content_signature::Sha256Hex(bytes.data(), bytes.size()) != sha256)
            add(shown,
                "\"sha256\" differs from " + prefix + zip + "'s; a device with a key refuses the package");
    }

    // False when a device refuses the catalogue: it then fetches no directory.
    bool checkCatalogue(const std::string& folder, const std::string& prefix, const JsonFile& f,
                        std::set<std::string>* listed) {
        const std::string shown = prefix + f.name;
        content_format::Catalogue c;
        std::string why;
        // The one case that returns false. Faults further down are reported, but the catalogue
        // still counts as read.
        if (!content_format::ReadCatalogue(f.bytes.data(), f.bytes.size(), &c, nullptr, &why)) {
            add(shown, why + "; a device refuses the catalogue");
            return false;
        }
        if (!content_format::CheckBaseUrl(c.url, nullptr, &why))
            add(shown, "\"url\" " + Quoted(c.url) + " " + why);
        else if (c.url.back() != '/')
            add(shown,
                "\"url\" " + Quoted(c.url) + " does not end in \"/\"; a directory's address runs into it");
        if (c.listNotArray)
            add(shown, "\"list\" is not an array; a device has no directory");
        const std::vector<std::string>& names = c.list;
        // Holds the names of this catalogue alone, rejected ones included, while "listed" collects
        // over the whole version folder. The "games" check below needs this one: a name found just
        // in another catalogue must not satisfy it.
        std::set<std::string> seen;
        for (const std::string& name : names) {
            // A repeated name is reported at each repeat but its directory is checked once, so the
            // directory's own findings are not printed twice.
            if (!seen.insert(name).second) {
                add(shown, "\"list\" names " + Quoted(name) + " twice");
                continue;
            }
            if (name.empty() || !content_format::IsInsideName(name)) {
                add(shown, "\"list\" names " + Quoted(name) +
                               ", which a device skips (it leaves the resource folder)");
                continue;
            }
            // Recorded before the folder is looked for: the name is in the catalogue whether or
            // not its folder exists.
            listed->insert(name);
            // The files may lie in "res" or in a staged release's own folder, and the catalogue's
            // address decides which. The same value goes into the path and the printed name, so
            // findings point at the folder really read.
            const std::string resources = ResourceFolderOf(folder, c.url);
            const fs::path dir = fs::path(folder) / resources / name;
            const std::string dirShown = ShownDirectory(prefix, name, resources);
            std::error_code ec;
            if (!fs::is_directory(dir, ec)) {
                add(shown, "\"list\" names " + Quoted(name) + ", but " + dirShown + " is missing");
                continue;
            }
            checkDirectory(dir.string(), dirShown);
            // A catalogue without "dirs" binds nothing, so there is nothing to compare. Once it
            // has "dirs", a directory absent from them is passed on as null and becomes a finding.
            if (c.hasDirs)
                checkBinding(dir.string(), dirShown, content_format::FindBinding(c, name));
        }
        if (c.gamesNotArray)
            add(shown, "\"games\" is not an array; a device has no game");
        for (size_t i = 0; i < c.games.size(); ++i) {
            const std::string at = "\"games\"[" + std::to_string(i) + "]";
            // The positions of games that are not arrays are kept apart from the games themselves.
            // Without this test such a game would look like one with no names and pass unseen.
            if (std::count(c.gamesNotArrays.begin(), c.gamesNotArrays.end(), i) != 0) {
                add(shown, at + " is not an array of names; that game has no directory");
                continue;
            }
            for (const std::string& name : c.games[i]) {
                if (!seen.count(name))
                    add(shown, at + " names " + Quoted(name) + ", which \"list\" does not hold");
            }
        }
        // A wrong type is a failure, but a number above the maximum is a note, because the device
        // lowers it and carries on.
        if (c.parallelNotInteger)
            add(shown, "\"parallel\" is not an integer; a device loads one file at a time");
        else if (c.parallelAboveMax)
            note(shown, "\"parallel\" is above " + std::to_string(content_format::kMaxParallel) +
                            "; a device keeps " + std::to_string(content_format::kMaxParallel) +
                            " requests in flight per directory");
        return true;
    }

    // A signed file's "serial" and "expires" as a device with a key reads them, against this
    // machine's clock.
    void checkFreshness(const std::string& shown, const std::string& bytes) {
        const content_format::Freshness fresh = content_format::ReadFreshness(bytes.data(), bytes.size());
        if (!fresh.fault.empty()) {
            add(shown, fresh.fault + "; a device with a key refuses it");
        } else if (!fresh.expires.empty() && static_cast<long long>(std::time(nullptr)) >= fresh.expiresAt) {
            add(shown, "expired at " + content_format::FormatTime(fresh.expiresAt) +
                           "; a device with a key refuses it");
        }
    }

    // The descriptor's "catalogue_sha256" names the catalogue beside it, and in a staged rollout
    // the previous descriptor's names the previous catalogue.
    void checkBoundCatalogue(const std::vector<std::unique_ptr<JsonFile>>& files, const std::string& prefix) {
        // Collected in a pass of its own, because a descriptor may sort before the catalogue it
        // names. The digest is taken over the previous catalogue's text as the rollout carries it.
        std::set<std::string> previousCatalogues;
        for (const auto& c : files) {
            release_choice::Rollout r;
            if (c->kind == JsonFile::kCatalogue &&
                release_choice::ReadRollout(c->bytes.data(), c->bytes.size(), &r))
                previousCatalogues.insert(content_signature::Sha256Hex(r.previous.data(), r.previous.size()));
        }
        for (const auto& d : files) {
            release_choice::Rollout r;
            content_format::Descriptor previous;
            if (d->kind == JsonFile::kDescriptor &&
                release_choice::ReadRollout(d->bytes.data(), d->bytes.size(), &r) &&
                content_format::ReadDescriptor(r.previous.data(), r.previous.size(), &previous, nullptr,
                                               nullptr) &&
                !previous.catalogueSha256.empty() && !previousCatalogues.count(previous.catalogueSha256))
                add(prefix + d->name,
                    "the previous release's \"catalogue_sha256\" names no previous catalogue of this folder; "
                    "a device with a key outside the rollout refuses the catalogue");
        }
        // A descriptor that cannot be read is passed over, as checkDescriptor has already reported
        // it. An empty "catalogue_sha256" means the descriptor binds no catalogue.
        for (const auto& d : files) {
            content_format::Descriptor read;
            if (d->kind != JsonFile::kDescriptor ||
                !content_format::ReadDescriptor(d->bytes.data(), d->bytes.size(), &read, nullptr, nullptr) ||
                read.catalogueSha256.empty())
                continue;
            bool found = false;
            for (const auto& c : files) {
                // One match is enough: a folder may hold several catalogues, and the descriptor
                // names one of them by its bytes, not by its file name.
                found = found || (c->kind == JsonFile::kCatalogue &&
                                  content_signature::Sha256Hex(c->bytes.data(), c->bytes.size()) ==
                                      read.catalogueSha256);
            }
            if (!found)
                add(prefix + d->name,
                    "\"catalogue_sha256\" names no catalogue of this folder; a device "
                    "with a key refuses the catalogue");
        }
    }

    // A signed tree's files table is the directory's own too, signed like "lists".
    void checkFilesTable(const std::string& dir, const std::string& shown) {
        const fs::path table = fs::path(dir) / content_format::kFilesFile;
        std::string text;
        // A missing table is no fault by itself, since an unsigned tree has none. When the
        // catalogue binds the directory, checkBinding reports the absence.
        if (!ReadWholeFile(table.string(), &text))
            return;
        checkSignature(table.string(), shown + content_format::kFilesFile, text);
        checkFreshness(shown + content_format::kFilesFile, text);
    }

    // What the catalogue's "dirs" binds of a directory, as a device with a key checks it.
    void checkBinding(const std::string& dir, const std::string& shown,
                      const content_format::DirectoryBinding* b) {
        const std::string tableShown = shown + content_format::kFilesFile;
        // Null when the catalogue has "dirs" but no entry for this directory. It must be handled
        // first, as the comparisons below read the binding.
        if (!b) {
            add(shown, "is not bound by the catalogue's \"dirs\"; a device with a key fails the directory");
            return;
        }
        std::string lists, table;
        // The result is not tested: a missing file is compared as empty text, and checkDirectory
        // has already reported it as missing.
        ReadWholeFile((fs::path(dir) / content_format::kListsFile).string(), &lists);
        if (content_signature::Sha256Hex(lists.data(), lists.size()) != b->listsSha256)
            add(shown + content_format::kListsFile,
                "differs from the catalogue's \"dirs\"; a device with a key "
                "refuses it");
        if (content_format::LeadingInt(lists.data(), lists.size()) != b->version)
            add(shown + content_format::kListsFile,
                "begins with another version than the catalogue's \"dirs\"");
        content_format::FilesTable t;
        std::string why;
        if (!ReadWholeFile((fs::path(dir) / content_format::kFilesFile).string(), &table)) {
            add(tableShown, "is missing; a device with a key fails the directory");
            return;
        }
        // No return here: a table with the wrong digest may still be readable, and reading on can
        // show which entries are off.
        if (content_signature::Sha256Hex(table.data(), table.size()) != b->filesSha256)
            add(tableShown, "differs from the catalogue's \"dirs\"; a device with a key refuses it");
        if (!content_format::ReadFilesTable(table.data(), table.size(), &t, &why)) {
            add(tableShown, why + "; a device with a key refuses it");
            return;
        }
        // The table carries its directory's name, so one copied from another directory is caught
        // even when it is well formed.
        if (t.dir != b->name)
            add(tableShown, "names the directory " + Quoted(t.dir) + "; a device with a key refuses it");
        content_format::Lists read;
        content_format::ReadLists(lists.data(), lists.size(), &read);
        // Starts from the names in "lists", since those are the files a device fetches, and looks
        // up the table's facts for each.
        for (const content_format::ListsEntry& e : read.entries) {
            auto f = std::find_if(t.files.begin(), t.files.end(),
                                  [&e](const content_format::FileFacts& x) { return x.name == e.name; });
            std::string bytes;
            if (f == t.files.end())
                add(tableShown,
                    "has no size and sha256 for " + Quoted(e.name) + "; a device with a key refuses it");
            else if (ReadWholeFile((fs::path(dir) / e.name).string(), &bytes) &&
                     (bytes.size() != f->size ||
                      content_signature::Sha256Hex(bytes.data(), bytes.size()) != f->sha256))
                add(shown + e.name,
                    "differs from its size or sha256 in lists.json; a device with a key refuses it");
        }
    }

    // "version", "lists", a signed tree's "lists.json", and their signatures.
    static bool IsDirectoryOwnFile(const std::string& rel) {
        const std::string suffix = content_format::kSignatureSuffix;
        // The name must be longer than the suffix, so a file called just ".sig" is not cut down to
        // an empty name. "lists.sig" is cut to "lists" and counts as the directory's own.
        const bool signature =
            rel.size() > suffix.size() && rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) == 0;
        const std::string base = signature ? rel.substr(0, rel.size() - suffix.size()) : rel;
        return content_format::IsReservedName(base) || base == content_format::kFilesFile;
    }

    // Checks one resource directory in the order its files depend on each other: "version" and
    // "lists" first, then each listed file, then the files on disk that nothing lists. Without a
    // readable "lists" it returns early, as the later steps have nothing to compare with.
    void checkDirectory(const std::string& dir, const std::string& shown) {
        const fs::path versionPath = fs::path(dir) / content_format::kVersionFile;
        const fs::path listsPath = fs::path(dir) / content_format::kListsFile;
        std::string versionText, listsText;
        std::error_code ec;
        const bool haveVersion =
            fs::is_regular_file(versionPath, ec) && ReadWholeFile(versionPath.string(), &versionText);
        const bool haveLists =
            fs::is_regular_file(listsPath, ec) && ReadWholeFile(listsPath.string(), &listsText);
        // A missing file leaves the text empty, so this number means something just when
        // haveVersion is true; the tests below ask for that first.
        const int version = content_format::LeadingInt(versionText.data(), versionText.size());
        if (!haveVersion)
            add(shown + content_format::kVersionFile, "is missing; the directory fails on every device");
        else if (version == 0)
            add(shown + content_format::kVersionFile, "holds no version other than 0");
        if (!haveLists) {
            add(shown + content_format::kListsFile, "is missing; the directory fails on every device");
            return;
        }
        // The signature covers the raw text, so it is checked before parsing and is reported even
        // for a "lists" that turns out to be empty.
        checkSignature(listsPath.string(), shown + content_format::kListsFile, listsText);
        content_format::Lists lists;
        if (!content_format::ReadLists(listsText.data(), listsText.size(), &lists)) {
            add(shown + content_format::kListsFile, "is empty; the directory fails on every device");
            return;
        }
        // Skipped when "version" is missing, which was reported above; comparing would add a
        // second finding for the same cause.
        if (haveVersion && lists.version != version)
            add(shown + content_format::kListsFile, "begins with version " + std::to_string(lists.version) +
                                                        " but \"version\" holds " + std::to_string(version) +
                                                        "; a device takes the directory for broken");
        // Every name is entered before it is judged, so a file with a rejected entry is not also
        // noted as unlisted at the end.
        std::set<std::string> names;
        for (const content_format::ListsEntry& e : lists.entries) {
            const std::string where = shown + content_format::kListsFile;
            if (!names.insert(e.name).second) {
                add(where, "lists " + Quoted(e.name) + " twice");
                continue;
            }
            // Stands before the name is joined to the folder, so a name no device would install is
            // never opened here.
            if (content_format::CheckName(e.name) != content_format::NameFault::kNone ||
                content_format::IsReservedName(e.name)) {
                add(where, "lists " + Quoted(e.name) + ", which no device installs");
                continue;
            }
            // A malformed digest gets its own finding and ends the entry, because the comparison
            // below would just repeat it as a mismatch.
            if (!IsLowerHex(e.md5, 32)) {
                add(where, "gives " + Quoted(e.name) + " the digest " + Quoted(e.md5) +
                               ", not 32 lower-case hex digits; a device never matches it");
                continue;
            }
            std::string bytes;
            const fs::path file = fs::path(dir) / e.name;
            if (!fs::is_regular_file(file, ec) || !ReadWholeFile(file.string(), &bytes)) {
                add(shown + e.name,
                    "is listed but missing; the directory fails on every device that needs it");
                continue;
            }
            // Needed beside the digest test: an empty file listed with the MD5 of no bytes would
            // match and still fail on a device.
            if (bytes.empty()) {
                add(shown + e.name, "is empty; a device takes an empty download for a failure");
                continue;
            }
            if (Md5(bytes) != e.md5)
                add(shown + e.name, "has the digest " + Md5(bytes) + " but \"lists\" gives " + e.md5 +
                                        "; a device refuses it");
        }
        checkFilesTable(dir, shown);
        // Files of the folder that "lists" does not name (other than the directory's own).
        std::vector<std::string> stray;
        // Both the constructor and increment(ec) put errors into ec and do not throw, so a folder
        // that cannot be walked ends the loop and the files found so far are still noted.
        // Directory links are not followed by default.
        for (auto it = fs::recursive_directory_iterator(dir, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file(ec))
                continue;
            // The path is made relative to the directory and written with "/" so that it can be
            // compared with the names in "lists", for example "img/a.png".
            const std::string rel = fs::relative(it->path(), dir, ec).generic_string();
            if (!IsDirectoryOwnFile(rel) && !names.count(rel))
                stray.push_back(rel);
        }
        std::sort(stray.begin(), stray.end());
        for (const std::string& rel : stray)
            note(shown + rel, "is not listed; no device fetches it");
    }

    std::string root_;
    // The decoded key bytes, not the base64 text. Empty means no key was given: checkSignature
    // then does nothing, and a missing "sha256" is no finding.
    std::string key_;
    // In the order the checks meet them, which is also the order they are printed in.
    std::vector<VerifyFinding> findings_;
};

}  // namespace

// A failing finding on "2/a.json" reads "2/a.json: PROBLEM", and a note reads "2/a.json: note:
// PROBLEM".
std::string FindingLine(const VerifyFinding& f) {
    return f.file + (f.fails ? ": " : ": note: ") + f.problem;
}

// The key is expected as raw bytes, already decoded by the caller; an empty one leaves the
// signatures unchecked.
std::vector<VerifyFinding> VerifyTree(const std::string& publicDir, const std::string& publicKey) {
    return Verifier(publicDir, publicKey).run();
}

int VerifyCommand(const std::vector<std::string>& args) {
    std::string dir, keyText;
    bool haveKey = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) {
            std::fputs(kHelp, stdout);
            return kExitOk;
        }
        if (a == "--pubkey") {
            if (i + 1 >= args.size())
                return UsageError("verify", "--pubkey needs a value");
            keyText = args[++i];
            // Kept apart from the text, so an empty value after --pubkey is still decoded as a key
            // and does not quietly turn into a run without one.
            haveKey = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("verify", "unknown option '" + a + "'");
        } else if (!dir.empty()) {
            return UsageError("verify", "more than one folder given");
        } else {
            dir = a;
        }
    }
    if (dir.empty())
        return UsageError("verify", "no folder given");
    std::string key;
    // Decoded before the tree is touched, so a mistyped key is bad usage and not a long list of
    // signature findings.
    if (haveKey && !content_signature::FromBase64(keyText, content_signature::kPublicKeyBytes, &key))
        return UsageError("verify", "--pubkey is not base64 of a 32-byte public key");
    std::error_code ec;
    // Tested here because run() treats an unreadable root as one without versions, which would
    // give a misleading finding.
    if (!fs::is_directory(dir, ec))
        return Failure("verify", "'" + dir + "' is not a folder");
    const std::vector<VerifyFinding> findings = VerifyTree(dir, key);
    size_t failing = 0;
    for (const VerifyFinding& f : findings) {
        std::printf("%s\n", FindingLine(f).c_str());
        // Notes are printed with the rest but left out of the count, so a tree with nothing but
        // notes still ends with status 0.
        failing += f.fails ? 1 : 0;
    }
    if (failing == 0) {
        // The claim about signatures holds because a failed one is added as a failing finding, so
        // with a key this line is reached just when none failed.
        std::printf("exshell verify: %s: no findings%s\n", dir.c_str(),
                    haveKey ? ", every signature verifies" : "");
        return kExitOk;
    }
    // The count is of failing findings, so it can be lower than the number of lines printed above.
    std::printf("exshell verify: %s: %zu finding%s\n", dir.c_str(), failing, failing == 1 ? "" : "s");
    return kExitFailure;
}

}  // namespace exshell
