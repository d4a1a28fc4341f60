// The content server's formats, as the device reads them and `exshell publish` and the tests write
// them. Below the base address (init.json's "url" + "/" + "version" + "/"):
//
//   DESCRIPTOR (default "lua_config.json"): a JSON object {"zip": PACKAGE, "md5": DIGEST} (see
//       ReadDescriptor)
//   PACKAGE (the publisher names it "scripts-<md5>.zip", see DigestName): the zip of the script
//       folder; encrypted scripts begin with the script sign and are keyed with the build's key
//   CATALOGUE (default "res_config.json"): {"url": BASE, "list": [DIR, ...], "games": [[DIR, ...], ...]}
//       and optionally "parallel": N, the requests a directory keeps in flight (see ReadCatalogue)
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
// Fresh and bound signed content (written only into signed trees; devices without a key never read
// it, and the older readers skip what they do not know): the descriptor, the catalogue and each
// directory's FILES TABLE carry "serial", an integer the publisher raises whenever the file changes,
// and may carry "expires", a UTC time in RFC 3339 form after which a device refuses the file. The
// catalogue's "dirs" binds each directory's version and the SHA-256 of its "lists" and of its files
// table; the descriptor's "catalogue_sha256" binds the catalogue of its release.
//   res/DIR/lists.json (kFilesFile, signed like "lists"): {"dir": DIR, "files": [{"name": NAME,
//       "size": BYTES, "sha256": DIGEST}, ...], "serial": N, "expires": TIME}, the facts the "lists"
//       grammar has no room for (see ReadFilesTable); its serial stands for the "lists" beside it.

// Script updates by the file (see update/FileManifest.h): the descriptor may also name the manifest
// of the script tree, "files", with its SHA-256 "files_sha256", the bytes of all its stored files
// "files_size", the package's bytes "zip_size" and the downloads a device keeps in flight
// "parallel". Shells that predate them ignore these members.
//
// The descriptor and the catalogue may carry "min_shell": the lowest shell API level (see
// kiv/ShellLevel.h) the release needs. A device with a content key and a lower level takes no part
// of that release; devices without a key never read it.
//
// The base address and every "url" follow one rule (CheckBaseUrl), and the keys of the app's
// init/init.json are listed once (InitKeys). The device, the tools (`check`, `verify`, `publish`)
// and the test fixtures use only these definitions, so reader and writer cannot drift apart. Everything here
// is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace content_format {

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
// Signed content only: the package's bytes and what its entries unpack to in all.
constexpr char kDescriptorSize[] = "size";
constexpr char kDescriptorUnpacked[] = "unpacked";
// In the descriptor and the catalogue alike.
constexpr char kMinShell[] = "min_shell";
// The descriptor's members for script updates by the file.
constexpr char kDescriptorFiles[] = "files";
constexpr char kDescriptorFilesSha256[] = "files_sha256";
constexpr char kDescriptorFilesSize[] = "files_size";
constexpr char kDescriptorZipSize[] = "zip_size";
constexpr char kDescriptorParallel[] = "parallel";

// Freshness and binding members (see above).
constexpr char kSerial[] = "serial";
constexpr char kExpires[] = "expires";
constexpr char kDescriptorCatalogue[] = "catalogue_sha256";
constexpr char kCatalogueDirs[] = "dirs";
constexpr char kBindingVersion[] = "version";
constexpr char kBindingLists[] = "lists";
constexpr char kBindingFiles[] = "files";
constexpr char kFilesFile[] = "lists.json";
constexpr char kFilesDir[] = "dir";
constexpr char kFilesList[] = "files";
constexpr char kFileName[] = "name";
constexpr char kFileSize[] = "size";
constexpr char kFileSha256[] = "sha256";

// What a signed file says of its own freshness. `serial` 0 with `hasSerial` false: none given.
struct Freshness {
    bool hasSerial = false;
    long long serial = 0;
    std::string expires;      // as written; "" when absent
    long long expiresAt = 0;  // seconds since 1970 (UTC) of `expires`
    // "serial" is not a non-negative integer or "expires" not an RFC 3339 time: a device refuses
    // the file, naming `fault`.
    std::string fault;
};

// What a writer stamps into a signed file: `serial` 0 and `expires` "" leave the members out, so
// an unsigned tree keeps its bytes.
struct Stamp {
    long long serial = 0;
    std::string expires;
};

// RFC 3339 times: "YYYY-MM-DDTHH:MM:SS" with optional fraction, then "Z" or "+hh:mm"/"-hh:mm"
// ("t" and "z" in any case). False for anything else or a date that does not exist.
bool ParseTime(const std::string& text, long long* secondsSince1970);
// The UTC form "YYYY-MM-DDTHH:MM:SSZ" of a time.
std::string FormatTime(long long secondsSince1970);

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
// A non-empty `sha256` (signed content) follows the two members as "sha256"; a `minShell` above 0
// is written last as "min_shell" (0 leaves it out, so the bytes stay as before). A `size` and an
// `unpacked` above 0 follow as "size" and "unpacked"; then a non-empty `catalogueSha256` and the
// stamp, in that order (see Stamp).
// The descriptor's members for script updates by the file; an empty `manifest` leaves them all out.
struct FilesMembers {
    std::string manifest;
    std::string sha256;
    unsigned long long filesSize = 0;
    unsigned long long zipSize = 0;
    int parallel = 0;  // 0 leaves "parallel" out
};
// `files` with a manifest is written after every other member but the stamp.
std::string WriteDescriptor(const std::string& zip, const std::string& md5, const std::string& sha256 = "",
                            int minShell = 0, unsigned long long size = 0, unsigned long long unpacked = 0,
                            const Stamp& stamp = {}, const std::string& catalogueSha256 = "",
                            const FilesMembers& files = FilesMembers());

// What the signed catalogue says of one directory.
struct DirectoryBinding {
    std::string name;
    int version = 0;
    std::string listsSha256;  // of the directory's "lists" body
    std::string filesSha256;  // of its files table
};

// `parallel` 0 leaves the member out, as `minShell` 0 does; non-empty `dirs` are written as "dirs",
// then the stamp.
std::string WriteCatalogue(const std::string& url, const std::vector<std::string>& list,
                           const std::vector<std::vector<std::string>>& games, int parallel = 0,
                           int minShell = 0, const std::vector<DirectoryBinding>& dirs = {},
                           const Stamp& stamp = {});

// One entry of a files table.
struct FileFacts {
    std::string name;
    unsigned long long size = 0;
    std::string sha256;
};
struct FilesTable {
    std::string dir;
    std::vector<FileFacts> files;
    Freshness fresh;
};
// A directory's files table as compact JSON plus a line end.
std::string WriteFilesTable(const std::string& dir, const std::vector<FileFacts>& files, const Stamp& stamp);
// Reads a files table. False, with `why` (may be null) set, when it is not an object with a text
// "dir" and an array "files" of objects each with a text "name", a non-negative integer "size" and
// a text "sha256". Its freshness is read as for the descriptor (a fault there is not a failure
// here: see Freshness::fault).
bool ReadFilesTable(const char* data, size_t size, FilesTable* out, std::string* why);

// The freshness members of any signed metadata body (descriptor, catalogue, files table), read
// alone. A body that is not a JSON object has none.
Freshness ReadFreshness(const char* data, size_t size);

// The "min_shell" member of a read object: its value when it is a non-negative integer (clamped to
// INT_MAX), 0 when it is absent or anything else.
int MinShellOf(bool present, bool isInteger, long long value);

// What a descriptor says, as a device reads it.
struct Descriptor {
    std::string zip;
    std::string md5;
    std::string sha256;  // "" unless the descriptor has a text "sha256"
    int minShell = 0;    // MinShellOf() of "min_shell"
    // "size" and "unpacked" when they are non-negative integers, else 0 (not declared).
    unsigned long long size = 0;
    unsigned long long unpacked = 0;
    std::string catalogueSha256;  // "" unless the descriptor has a text "catalogue_sha256"
    Freshness fresh;
    // The members for script updates by the file, each when it is of its type (texts, integers
    // from 0); "parallel" as ParallelRequests() reads it.
    FilesMembers files;
};

// Why a device refuses a descriptor body.
enum class DescriptorFault {
    kNone,
    kEmpty,       // no bytes at all (what a failed request delivers too)
    kNotJson,     // the text up to its first NUL byte does not parse
    kNotObject,   // the root is not an object
    kNoMember,    // "zip" or "md5" is missing or not a string
    kEmptyDigest  // "md5" is the empty string
};

// Reads a descriptor body (null allowed when size is 0) exactly as a device does: the text ends at
// its first NUL byte, and so does each member's text. True with `out` filled when a device goes on
// with it. False with `fault` and `why` (each may be null) set; `out` then holds the members read
// so far ("zip" and "md5" for kEmptyDigest).
bool ReadDescriptor(const char* data, size_t size, Descriptor* out, DescriptorFault* fault, std::string* why);

// The resource catalogue, as a device reads it.
struct Catalogue {
    std::string url;
    // The directory names as given; a device builds only those IsInsideName() keeps.
    std::vector<std::string> list;
    // One entry per member of "games"; a member that is not an array has no directory.
    std::vector<std::vector<std::string>> games;
    int parallel = 1;  // ParallelRequests() of the member
    int minShell = 0;  // MinShellOf() of "min_shell"
    // What a device passes over without refusing the catalogue, for the tools to name.
    bool listNotArray = false;           // "list" is there but not an array: no directory
    bool gamesNotArray = false;          // "games" is there but not an array: no game
    std::vector<size_t> gamesNotArrays;  // members of "games" that are not arrays
    bool parallelNotInteger = false;     // "parallel" is there but not an integer
    bool parallelAboveMax = false;       // an integer above kMaxParallel
    // The "dirs" bindings, when the catalogue has an object "dirs"; members that are not objects
    // with an integer "version" and text "lists" and "files" are left out (a device then refuses
    // the directory, as unbound).
    bool hasDirs = false;
    std::vector<DirectoryBinding> dirs;
    Freshness fresh;
};
// The binding of `name`, or null.
const DirectoryBinding* FindBinding(const Catalogue& catalogue, const std::string& name);

// Why a device refuses a catalogue body, and where.
struct CatalogueFault {
    enum Kind {
        kNone,
        kNotJson,    // the bytes do not parse
        kNotObject,  // the root is not an object
        kNoUrl,      // "url" is missing, not a string or empty
        kListName,   // list[index] is not a string
        kGameName,   // games[index][item] is not a string
    };
    Kind kind = kNone;
    unsigned index = 0;
    unsigned item = 0;
};

// Reads a catalogue body exactly as a device does. True
// with `out` filled when a device builds its directories from it; false with `fault` and `why`
// (each may be null) set and `out` cleared.
bool ReadCatalogue(const char* data, size_t size, Catalogue* out, CatalogueFault* fault, std::string* why);

// The scheme an address begins with. Its letters count in any case, as the network library
// takes them: "HTTP://h/" is an http address.
enum class Scheme { kOther, kHttp, kHttps };
Scheme SchemeOf(const std::string& url);

// The rule for a base address that file names are put after (init.json's "url", a catalogue's
// "url", `publish --url`): an http or https address (see SchemeOf) with a host, and nothing (a
// query, a fragment, white space) that would stop a name from being appended. True with `host`
// (may be null) set to its host without the port; false with `why` (may be null) saying what is
// wrong, as a phrase after the address ("is not an absolute http or https address").
bool CheckBaseUrl(const std::string& url, std::string* host, std::string* why);

// init/init.json, the app's boot configuration: the keys a device reads. A key of another JSON
// type counts as absent, except where `mistypedStopsStart` says the start fails instead.
constexpr char kInitUrl[] = "url";
constexpr char kInitVersion[] = "version";
constexpr char kInitLuaHot[] = "lua_hot";
constexpr char kInitLuaConfig[] = "lua_config";
constexpr char kInitResHot[] = "res_hot";
constexpr char kInitResConfig[] = "res_config";
constexpr char kInitImgEnc[] = "img_enc";
constexpr char kInitContentKey[] = "content_pubkey";
constexpr char kInitLuaRollback[] = "lua_rollback";
constexpr char kInitLuaOffline[] = "lua_offline";
constexpr char kInitLuaKeepUnpacked[] = "lua_keep_unpacked";
constexpr char kInitChannels[] = "channels";
constexpr char kInitUpdateDeadline[] = "update_deadline";
constexpr char kInitReportUrl[] = "report_url";
constexpr char kInitLuaFiles[] = "lua_files";

enum class InitType { kBool, kString, kChannelList, kNumber };
struct InitKey {
    const char* name;
    InitType type;
    const char* meaning;
    bool mistypedStopsStart;
};
// Every key, in a fixed order (the nearest-key hint of `exshell check` breaks ties by it).
const std::vector<InitKey>& InitKeys();
// The key of that name, or null.
const InitKey* FindInitKey(const std::string& name);

}  // namespace content_format
