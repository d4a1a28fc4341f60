// The content server's formats, as the device reads them and `exshell publish` and the tests write
// them. Below the base address (init.json's "url" + "/" + "version" + "/"):
//
//   DESCRIPTOR (default "lua_config.json"): a JSON object {"zip": PACKAGE, "md5": DIGEST}
//   PACKAGE (the publisher names it "scripts-<md5>.zip", see DigestName): the zip of the script
//       folder; encrypted scripts begin with the script sign and are keyed with the build's key
//   CATALOGUE (default "res_config.json"): {"url": BASE, "list": [DIR, ...], "games": [[DIR, ...], ...]}
//       and optionally "parallel": N, the requests a directory keeps in flight (see ParallelRequests)
//   res/DIR/version: the directory's version, a decimal number (see LeadingInt); the publisher
//       derives it from the directory's content (see ContentVersion)
//   res/DIR/lists: tokens separated by white space (see IsSpace): the version, then pairs of a
//       file name (relative to DIR) and the 32 lower-case hex digits of the file's MD5
//   res/DIR/NAME: the listed files
//
// Signed content (publish --sign-key): beside the descriptor, the catalogue and each "lists", the
// same name plus ".sig" holds the base64 of an Ed25519 signature over the file's exact bytes, and
// the descriptor gains "sha256": the package's SHA-256 as 64 lower-case hex digits.
//
// The core's readers, the publisher and the test fixtures use only these definitions, so reader
// and writer cannot drift apart. Everything here is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ExContent {

// File and folder names on the server.
constexpr char kVersionFile[] = "version";
constexpr char kListsFile[] = "lists";
constexpr char kResourceFolder[] = "res";
constexpr char kDefaultPackage[] = "scripts.zip";  // before DigestName
constexpr char kDefaultDescriptor[] = "lua_config.json";
constexpr char kDefaultCatalogue[] = "res_config.json";

// Descriptor keys.
constexpr char kDescriptorZip[] = "zip";
constexpr char kDescriptorMd5[] = "md5";
constexpr char kDescriptorSha256[] = "sha256";

// What a signed file's detached signature is named: the file's name plus this.
constexpr char kSignatureSuffix[] = ".sig";

// Catalogue keys.
constexpr char kCatalogueUrl[] = "url";
constexpr char kCatalogueList[] = "list";
constexpr char kCatalogueGames[] = "games";
constexpr char kCatalogueParallel[] = "parallel";
constexpr int kMaxParallel = 16;

// The requests in flight per directory for a catalogue's "parallel" member: 1 (one at a time, the
// plain behaviour) when it is absent, not an integer or below 2; at most kMaxParallel.
int ParallelRequests(bool present, bool isInteger, long long value);

// What a download cut mid-body is kept under beside its target (NAME + this), so the next attempt
// asks only for the rest. Never a name the content itself uses.
constexpr char kPartialSuffix[] = ".exshell-part";

// The bytes an encrypted script file begins with.
constexpr char kScriptSign[] = "cegdzcq";
// The key encrypted scripts use unless a publisher is told another: the build setting
// EXSHELL_SCRIPT_KEY. The text lives as long as the program.
const char* DefaultScriptKey();

// White space as the C locale sees it (space, \t, \n, \v, \f, \r): it separates the tokens of a
// "lists" body and ends a number.
inline bool IsSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The leading decimal integer of a text as a stream reads an int: white space skipped, an
// optional sign, digits up to the first other byte; 0 without digits, clamped on overflow.
int LeadingInt(const char* data, size_t size);

// Why a name cannot stand in a "lists" file as a file a device installs.
enum class NameFault {
    kNone,
    kEmpty,          // no token at all
    kWhiteSpace,     // would be split into two tokens
    kLeadingSlash,   // would leave the directory
    kDotDotSegment,  // a "/"-separated segment is "..": would leave the directory
};
NameFault CheckName(const std::string& name);

// True for a name that stays inside its folder: it does not begin with "/" and none of its
// "/"-separated segments is "..". A device skips listed names and catalogue directories that fail
// this, without an error.
bool IsInsideName(const std::string& name);

// True for the directory's own files, which no listed file may be named.
inline bool IsReservedName(const std::string& name) {
    return name == kVersionFile || name == kListsFile;
}

struct ListsEntry {
    std::string name;
    std::string md5;
};

struct Lists {
    int version = 0;  // LeadingInt of the first token; 0 when there is none
    std::vector<ListsEntry> entries;
};

// Reads a "lists" body (null allowed when size is 0): the first token's number and every
// name/digest pair after it up to the first incomplete pair, names unchecked. False, with
// `out` cleared, when the body holds no token at all.
bool ReadLists(const char* data, size_t size, Lists* out);

// A "lists" body: the version on a line of its own, then one "NAME MD5" line per entry. Every
// name must have CheckName() == kNone and every digest be one token; anything else would not
// read back as written.
std::string WriteLists(int version, const std::vector<ListsEntry>& entries);

// The "version" file as the publisher writes it: the number and a line end. (A device keeps its
// local copy as the bare number.)
std::string WriteVersion(int version);

// A directory's version from its content alone: the MD5 of its "lists" body without the version
// line, over the entries sorted by name, folded to 1..INT_MAX. The same names and digests always
// give the same number and other content almost surely another; devices compare versions only
// for equality, so nothing depends on the order of two versions.
int ContentVersion(const std::vector<ListsEntry>& entries);

// `name` with "-" and the digest put before its extension ("scripts.zip" -> "scripts-MD5.zip"), or
// after it when it has none. A file named so never changes its bytes, so a cache may keep it.
std::string DigestName(const std::string& name, const std::string& md5);

// The descriptor and the catalogue as compact JSON plus a line end. Texts end at a NUL byte.
// A non-empty `sha256` (signed content) follows the two members as "sha256".
std::string WriteDescriptor(const std::string& zip, const std::string& md5, const std::string& sha256 = "");
// `parallel` 0 leaves the member out.
std::string WriteCatalogue(const std::string& url, const std::vector<std::string>& list,
                           const std::vector<std::vector<std::string>>& games, int parallel = 0);

}  // namespace ExContent
