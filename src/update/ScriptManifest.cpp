/*
 * Records what an unpacked script folder holds and later tells whether it still holds the same.
 * WriteManifest lists the live folder, turns the list into text through Serialize, flushes the
 * files and only then writes the text. ManifestMatches reads the text back through Parse and
 * compares it with a fresh listing. Serialize and Parse share one line format and must change
 * together.
 */
#include "update/ScriptManifest.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kiv/Log.h"
#include "platform/files/Files.h"
#include "update/ScriptInstall.h"

namespace script_package {

namespace {

// First line of the text, compared whole by Parse: after a change here, manifests already written
// no longer parse and count as not matching.
constexpr char kMagic[] = "exshell unpacked 1";

// One line per entry: size, time and name, the name last so that it may hold spaces.
bool Serialize(const std::string& digest, const std::vector<host::Files::Entry>& entries, std::string* text) {
    *text = std::string(kMagic) + "\n" + digest + "\n";
    char numbers[64];
    for (const host::Files::Entry& e : entries) {
        // A line end inside a name would split its entry in two when Parse reads it back.
        if (e.name.find('\n') != std::string::npos)
            return false;
        std::snprintf(numbers, sizeof numbers, "%" PRIu64 " %" PRId64 " ", e.size, e.modifiedNs);
        *text += numbers;
        *text += e.name;
        *text += '\n';
    }
    return true;
}

bool Parse(const std::string& text, std::string* digest, std::vector<host::Files::Entry>* entries) {
    size_t begin = 0;
    auto line = [&text, &begin](std::string* out) {
        const size_t end = text.find('\n', begin);
        // Text without a final line end counts as cut short and is refused.
        if (end == std::string::npos)
            return false;
        out->assign(text, begin, end - begin);
        begin = end + 1;
        return true;
    };
    std::string magic, entry;
    if (!line(&magic) || magic != kMagic || !line(digest))
        return false;
    while (begin < text.size()) {
        if (!line(&entry))
            return false;
        host::Files::Entry e;
        char* end = nullptr;
        // For "12 1700 a b.lua" the size is 12, the time 1700 and the rest of the line, "a b.lua",
        // the name.
        e.size = std::strtoull(entry.c_str(), &end, 10);
        if (*end != ' ')
            return false;
        const char* time = end + 1;
        e.modifiedNs = std::strtoll(time, &end, 10);
        if (end == time || *end != ' ')
            return false;
        e.name.assign(end + 1);
        entries->push_back(std::move(e));
    }
    return true;
}

}  // namespace

bool WriteManifest(const Layout& at, const std::string& digest) {
    host::Files& files = host::Files::Get();
    std::vector<host::Files::Entry> entries;
    std::string text;
    if (!files.listTree(at.live, &entries) || !Serialize(digest, entries, &text))
        return false;
    std::vector<std::string> paths;
    for (const host::Files::Entry& e : entries) {
        if (e.name.back() != '/')
            paths.push_back(at.live + "/" + e.name);
    }
    std::string why;
    // Must come before the manifest is written: a power loss could otherwise leave a manifest
    // whose sizes match files that lost their contents.
    if (!files.syncFiles(paths, &why)) {
        Kiv::Log::Verbose(KIV_TAG, "script folder not kept unpacked: %s", why.c_str());
        return false;
    }
    if (!files.writeText(at.manifest, text)) {
        Kiv::Log::Verbose(KIV_TAG, "script folder not kept unpacked: %s: %s", at.manifest.c_str(),
                          files.lastWriteError().c_str());
        return false;
    }
    // Also the swap's rename into this folder.
    files.syncDirectory(FolderOf(at.manifest));
    return true;
}

bool ManifestMatches(const Layout& at, const std::string& digest) {
    host::Files& files = host::Files::Get();
    const std::string text = files.readText(at.manifest);
    std::string recorded;
    std::vector<host::Files::Entry> listed, found;
    if (text.empty() || !Parse(text, &recorded, &listed) || recorded != digest)
        return false;
    // Vectors compare position by position, so listTree has to give an unchanged folder in the
    // same order each time.
    return files.listTree(at.live, &found) && found == listed;
}

void DropManifest(const Layout& at) {
    host::Files& files = host::Files::Get();
    if (files.exists(at.manifest))
        files.removeFile(at.manifest);
}

}  // namespace script_package
