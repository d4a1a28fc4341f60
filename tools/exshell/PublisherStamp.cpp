// Serials of a published tree: the highest one, and re-stamping every signed file above a given
// serial (what promoting a tree to another channel needs).
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>
#include <vector>

#include "exshell/FileIo.h"
#include "exshell/Publisher.h"
#include "update/ContentFormat.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace exshell {

namespace {

// The files tables of the tree, sorted by path.
std::vector<fs::path> FilesTables(const fs::path& tree) {
    // A tree without the resource folder sets `ec`, the loop does not run, and the result is empty
    // rather than an error.
    std::vector<fs::path> tables;
    std::error_code ec;
    for (auto it = fs::directory_iterator(tree / content_format::kResourceFolder, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path table = it->path() / content_format::kFilesFile;
        std::error_code fileEc;
        // symlink_status looks at the table's own entry without following it, so a table that is a
        // link is left out and is not rewritten through the link.
        if (fs::is_regular_file(fs::symlink_status(table, fileEc)))
            tables.push_back(table);
    }
    // Directory iteration has no set order; sorting makes the tables get stamped in the same order
    // on each run.
    std::sort(tables.begin(), tables.end());
    return tables;
}

// Sets `key` of the object to `value` in place (its position kept), or appends it.
void SetMember(rapidjson::Document& doc, const char* key, rapidjson::Value value) {
    // Assigning a rapidjson value moves it. Replacing in place keeps the order of the members, so
    // the rewritten file differs from the old order in nothing but what was set.
    auto m = doc.FindMember(key);
    if (m != doc.MemberEnd())
        m->value = value;
    else
        doc.AddMember(rapidjson::Value(key, doc.GetAllocator()), value, doc.GetAllocator());
}

// Rewrites one signed file with `serial` and `expires` ("" drops it), after `edit` changed its
// document; returns its new bytes in `bytes`.
bool Restamp(const fs::path& path, const std::string& secretKey, long long serial, const std::string& expires,
             const std::function<void(rapidjson::Document&)>& edit, std::string* bytes, std::string* why) {
    std::string text;
    rapidjson::Document doc;
    // The iterative parser does not recurse, so deeply nested input cannot use up the call stack.
    if (!ReadWholeFile(path.string(), &text) ||
        doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size()).HasParseError() ||
        !doc.IsObject()) {
        *why = "'" + path.string() + "' cannot be read as a JSON object";
        return false;
    }
    // Runs before the serial and the expiry are set, so these two win over anything `edit` does to
    // the same members.
    edit(doc);
    SetMember(doc, content_format::kSerial, rapidjson::Value(static_cast<int64_t>(serial)));
    if (expires.empty())
        doc.RemoveMember(content_format::kExpires);
    else
        SetMember(doc, content_format::kExpires, rapidjson::Value(expires.c_str(), doc.GetAllocator()));
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    doc.Accept(w);
    *bytes = std::string(buffer.GetString(), buffer.GetSize()) + "\n";
    // Signs the exact bytes that are written, the final newline included; any change to them after
    // this point would make the signature fail.
    const std::string sig = content_signature::SignatureFile(secretKey, bytes->data(), bytes->size());
    // An empty signature stops here before either file is touched; the content is written first,
    // then its signature beside it.
    if (sig.empty() || !WriteWholeFile(path.string(), *bytes) ||
        !WriteWholeFile(path.string() + content_format::kSignatureSuffix, sig)) {
        *why = "cannot write '" + path.string() + "' and its signature";
        return false;
    }
    return true;
}

}  // namespace

// The highest serial among the files tables and the ".json" files at the top of the tree. The
// search starts from 0, which is also the answer for a tree with no serials, and a file that
// cannot be read is skipped.
long long TreeSerial(const std::string& tree) {
    std::vector<fs::path> files = FilesTables(tree);
    std::error_code ec;
    for (auto it = fs::directory_iterator(tree, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code fileEc;
        if (it->is_regular_file(fileEc) && it->path().extension() == ".json")
            files.push_back(it->path());
    }
    long long highest = 0;
    for (const fs::path& path : files) {
        std::string text;
        if (!ReadWholeFile(path.string(), &text))
            continue;
        const content_format::Freshness fresh = content_format::ReadFreshness(text.data(), text.size());
        highest = std::max(highest, fresh.serial);
    }
    return highest;
}

// Gives all files it stamps one serial, in an order that matters: tables, then catalogue, then
// descriptor, because each later file may hold the SHA-256 of an earlier one and must be signed
// after that digest is final. An empty catalogue or descriptor name skips that file. A failure
// stops at once and leaves the files already stamped as they are; a second run counts their serial
// and goes above it.
bool StampTree(const std::string& tree, const std::string& descriptorName, const std::string& catalogueName,
               const std::string& secretKey, long long above, long long expiresIn, long long now,
               std::string* why) {
    // One above both: with `above` 7 and a tree at 12 the serial is 13, with `above` 20 it is 21.
    const long long serial = std::max(above, TreeSerial(tree)) + 1;
    // Zero or less means no expiry: the empty text makes Restamp drop the member from a file that
    // had one.
    const std::string expires = expiresIn > 0 ? content_format::FormatTime(now + expiresIn) : "";
    // Each directory's new table digest, for the catalogue's "dirs".
    std::vector<std::pair<std::string, std::string>> tables;
    for (const fs::path& table : FilesTables(tree)) {
        std::string bytes;
        if (!Restamp(
                table, secretKey, serial, expires, [](rapidjson::Document&) {}, &bytes, why))
            return false;
        // The folder's name is the key the catalogue's entry is looked up by below.
        tables.emplace_back(table.parent_path().filename().string(),
                            content_signature::Sha256Hex(bytes.data(), bytes.size()));
    }
    std::string catalogueSha256;
    if (!catalogueName.empty()) {
        std::string bytes;
        // Updates only digests the catalogue already holds: a directory it does not list, or one
        // listed without a files digest, gets nothing added.
        auto rebind = [&tables](rapidjson::Document& doc) {
            auto dirs = doc.FindMember(content_format::kCatalogueDirs);
            if (dirs == doc.MemberEnd() || !dirs->value.IsObject())
                return;
            for (const auto& [name, sha256] : tables) {
                auto dir = dirs->value.FindMember(name.c_str());
                if (dir == dirs->value.MemberEnd() || !dir->value.IsObject())
                    continue;
                auto files = dir->value.FindMember(content_format::kBindingFiles);
                if (files != dir->value.MemberEnd())
                    files->value.SetString(sha256.c_str(), doc.GetAllocator());
            }
        };
        if (!Restamp(fs::path(tree) / catalogueName, secretKey, serial, expires, rebind, &bytes, why))
            return false;
        catalogueSha256 = content_signature::Sha256Hex(bytes.data(), bytes.size());
    }
    if (!descriptorName.empty()) {
        std::string bytes;
        auto rebind = [&catalogueSha256](rapidjson::Document& doc) {
            auto bound = doc.FindMember(content_format::kDescriptorCatalogue);
            // When no catalogue was stamped the digest is empty, and the descriptor keeps the one
            // it has.
            if (bound != doc.MemberEnd() && !catalogueSha256.empty())
                bound->value.SetString(catalogueSha256.c_str(), doc.GetAllocator());
        };
        if (!Restamp(fs::path(tree) / descriptorName, secretKey, serial, expires, rebind, &bytes, why))
            return false;
    }
    return true;
}

// Takes digits followed by one unit letter: "90m" gives 90 * 60 = 5400. A bare number, a sign, a
// fraction, zero or a span above 36600 days is refused, and `*seconds` is then left untouched.
bool ParseDuration(const std::string& text, long long* seconds) {
    if (text.size() < 2)
        return false;
    long long unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        case 'w':
            unit = 7 * 86400;
            break;
        default:
            return false;
    }
    long long n = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        // Checking `n` before it grows keeps it below about 3.2e10, so neither the next step nor
        // the multiplication by a week's seconds can overflow a long long.
        if (text[i] < '0' || text[i] > '9' || n > 100LL * 366 * 86400)
            return false;
        n = n * 10 + (text[i] - '0');
    }
    // The limit itself passes: "36600d" is accepted and "36601d" is not; in weeks the last
    // accepted value is "5228w".
    if (n == 0 || n * unit > 100LL * 366 * 86400)
        return false;
    *seconds = n * unit;
    return true;
}

}  // namespace exshell
