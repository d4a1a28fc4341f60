/*
 * Inspects an app folder the way a device start would read it and collects one finding per
 * problem. CheckCommand parses the arguments and prints; CheckApp runs a Checker, whose stages
 * append to one shared list: init.json, flash.json, the main script, then the text of the scripts.
 * The order matters, because reading init.json sets the two flags that decide whether the main
 * script is checked. Rules about single init.json keys form a table of predicates over an
 * InitView, run after a pass over the type of each member. AppFetchesAtStart reads init.json on
 * its own and reports nothing, only whether an update switch is on.
 */
#include "exshell/CheckCommand.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "exshell/Cli.h"
#include "exshell/FileIo.h"
#include "exshell/ScriptCompiler.h"
#include "exshell/ScriptScan.h"
#include "exshell/ToolText.h"
#include "host/script/Xxtea.h"
#include "kiv/Json.h"
#include "platform/image/ImageLoader.h"
#include "update/ContentFormat.h"
#include "update/ReleaseChoice.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace exshell {

namespace {

const char kHelp[] =
    "usage: exshell check APP_DIR [--min-shell N]\n"
    "\n"
    "Checks the app package in APP_DIR as a device will read it: init/init.json (JSON, the type\n"
    "of every key, unknown keys and their likely spelling, \"url\", the update switches and the\n"
    "keys of signed content, rollback and offline start), init/flash.json (types, pictures present\n"
    "and decodable), while \"lua_hot\" is off lua/ex/main.lua (present and compiling; it is not\n"
    "run), and in every .lua file below lua/ the bridge commands, module functions and engine\n"
    "bindings named in the text that the shell level does not offer. Prints one line per finding,\n"
    "naming the file and the key or line.\n"
    "\n"
    "  --min-shell N hold the scripts against shell level N (default: this shell's level)\n"
    "\n"
    "Exit status: 0 when nothing was found, 1 with findings (or when APP_DIR is not a folder),\n"
    "2 for bad usage.\n";

// These paths are relative to the app folder and double as the file name in findings; checkFlash
// compares against kFlash to pick out its own.
const char kInit[] = "init/init.json";
const char kFlash[] = "init/flash.json";
const char kMain[] = "lua/ex/main.lua";
const char kScripts[] = "lua";
const char kStartFails[] = "the start will fail with error 1";
const char kDefaults[] = "the defaults are used";

// Members of the resource catalogue that teams sometimes put into the app instead.
const char* const kCatalogueOnly[] = {content_format::kCatalogueParallel, content_format::kCatalogueList,
                                      content_format::kCatalogueGames};

// Only the JSON literal true counts: a missing key, the string "true" and the number 1 are all
// off. The value must be an object, since FindMember may not be called on anything else, so
// callers test that first.
bool IsOn(const rapidjson::Value& doc, const char* key) {
    auto it = doc.FindMember(key);
    return it != doc.MemberEnd() && it->value.IsTrue();
}

// What the rules of init/init.json see of it.
struct InitView {
    // A reference, so a view must not outlive the document it was made from.
    const rapidjson::Document& doc;
    bool luaHot;
    bool resHot;
    bool has(const char* key) const { return doc.HasMember(key); }
    bool on(const char* key) const { return IsOn(doc, key); }
    // False, with *out untouched, when the key is missing or holds another type. Rules built on it
    // therefore stay silent about a wrong type, which the type pass in checkInit judges. Copying
    // by length keeps text behind an embedded NUL.
    bool text(const char* key, std::string* out) const {
        auto it = doc.FindMember(key);
        if (it == doc.MemberEnd() || !it->value.IsString())
            return false;
        *out = std::string(it->value.GetString(), it->value.GetStringLength());
        return true;
    }
};

// A rule about one key of init/init.json, beyond its type: true, with `problem` set, when the
// file breaks it.
struct InitRule {
    // Handed back to the predicate, so one function can serve several keys, as
    // OnWithoutScriptUpdate does.
    const char* key;
    // The text in `problem` is read only after a true result. It follows the key in the printed
    // line, so it starts with a verb.
    bool (*breaks)(const InitView& init, const char* key, std::string* problem);
    const char* effect;
};

// Stays silent when there is no string to judge; a missing address is left to
// MissingWhileAnUpdateIsOn. CheckBaseUrl supplies the problem text itself.
bool NoBaseAddress(const InitView& init, const char* key, std::string* problem) {
    std::string url;
    return init.text(key, &url) && !content_format::CheckBaseUrl(url, nullptr, problem);
}

// Looks only at an address CheckBaseUrl accepts, so one address gets either this finding or
// NoBaseAddress's, not both.
bool EndsInSlash(const InitView& init, const char* key, std::string* problem) {
    std::string url;
    if (!init.text(key, &url) || !content_format::CheckBaseUrl(url, nullptr, nullptr) || url.back() != '/')
        return false;
    *problem = "ends in \"/\"";
    return true;
}

// Tests presence alone: a key that is there with an empty or mistyped value does not count as
// missing.
bool MissingWhile(bool on, const char* which, const InitView& init, const char* key, std::string* problem) {
    if (!on || init.has(key))
        return false;
    *problem = std::string("is missing while \"") + which + "\" is on";
    return true;
}

// Either switch is enough to need the key. With both on, the text names only the script switch,
// because the condition tests that one first.
bool MissingWhileAnUpdateIsOn(const InitView& init, const char* key, std::string* problem) {
    return MissingWhile(init.luaHot || init.resHot,
                        init.luaHot ? content_format::kInitLuaHot : content_format::kInitResHot, init, key,
                        problem);
}

// Looks at the script switch alone, so a package with only resource updates on passes without this
// key.
bool MissingWhileScriptsUpdate(const InitView& init, const char* key, std::string* problem) {
    return MissingWhile(init.luaHot, content_format::kInitLuaHot, init, key, problem);
}

bool MissingWhileResourcesUpdate(const InitView& init, const char* key, std::string* problem) {
    return MissingWhile(init.resHot, content_format::kInitResHot, init, key, problem);
}

// Gives two answers: the return value says whether there is a string to judge, *valid whether it
// decodes to a key of the right length. On false *valid is not written, so callers initialise it
// and read it only after a true result. An array gives false here; IsKeyArray judges those.
bool PublicKey(const InitView& init, const char* key, bool* valid) {
    std::string text, decoded;
    if (!init.text(key, &text))
        return false;
    *valid = content_signature::FromBase64(text, content_signature::kPublicKeyBytes, &decoded);
    return true;
}

// A "content_pubkey" array: keys any of which verifies.
bool IsKeyArray(const rapidjson::Value& v) {
    // An empty array holds no key to verify with, so it is refused like a wrong type.
    if (!v.IsArray() || v.Empty())
        return false;
    std::string decoded;
    // One bad entry refuses the whole array: a good key followed by a number still ends in false.
    for (const rapidjson::Value& k : v.GetArray()) {
        if (!k.IsString() || !content_signature::FromBase64(std::string(k.GetString(), k.GetStringLength()),
                                                            content_signature::kPublicKeyBytes, &decoded))
            return false;
    }
    return true;
}

bool NotAPublicKey(const InitView& init, const char* key, std::string* problem) {
    bool valid = false;
    if (!PublicKey(init, key, &valid) || valid)
        return false;
    *problem = "is not base64 of a 32-byte public key";
    return true;
}

// Speaks only about a key that decodes; a broken one is already reported by NotAPublicKey, and a
// second finding would add nothing.
bool KeyWithoutUpdates(const InitView& init, const char* key, std::string* problem) {
    bool valid = false;
    if (!PublicKey(init, key, &valid) || !valid || init.luaHot || init.resHot)
        return false;
    *problem = "is set while both updates are off";
    return true;
}

// Asks on() rather than has(), so a switch that is present but false, or mistyped, is not reported
// as being on.
bool OnWithoutScriptUpdate(const InitView& init, const char* key, std::string* problem) {
    if (!init.on(key) || init.luaHot)
        return false;
    *problem = std::string("is on while \"") + content_format::kInitLuaHot + "\" is off";
    return true;
}

bool NotChannels(const InitView& init, const char* key, std::string* problem) {
    auto it = init.doc.FindMember(key);
    // The key is optional, so its absence breaks nothing.
    if (it == init.doc.MemberEnd())
        return false;
    // An empty list is refused along with values that are not arrays.
    bool names = it->value.IsArray() && !it->value.Empty();
    // Testing `names` before Size() matters: for a value that is no array it is already false, and
    // Size() may not be called on one. It also ends the loop at the first bad entry, so ["beta",
    // 5] stops at the number.
    for (rapidjson::SizeType i = 0; names && i < it->value.Size(); ++i) {
        const rapidjson::Value& v = it->value[i];
        names =
            v.IsString() && release_choice::IsChannelName(std::string(v.GetString(), v.GetStringLength()));
    }
    if (names)
        return false;
    *problem = "is not a list of channel names (1 to 64 letters, digits, \"-\" or \"_\")";
    return true;
}

// With resource updates on, "lua_offline" also stands the kept resources in for the catalogue.
bool OnWithoutAnyUpdate(const InitView& init, const char* key, std::string* problem) {
    if (!init.on(key) || init.luaHot || init.resHot)
        return false;
    *problem = std::string("is on while \"") + content_format::kInitLuaHot + "\" and \"" +
               content_format::kInitResHot + "\" are off";
    return true;
}

// An offline start takes only what an earlier start fetched and kept; with no server to fetch
// from nothing is ever kept.
bool OfflineNeverStarts(const InitView& init, const char* key, std::string* problem) {
    // With both updates off this stays silent, since OnWithoutAnyUpdate reports that case for the
    // same key.
    if (!init.on(key) || !(init.luaHot || init.resHot))
        return false;
    std::string url;
    if (!init.text(content_format::kInitUrl, &url)) {
        *problem = std::string("is on while \"") + content_format::kInitUrl + "\" is missing";
        return true;
    }
    if (content_format::CheckBaseUrl(url, nullptr, nullptr))
        return false;
    *problem = std::string("is on while \"") + content_format::kInitUrl + "\" is not a server address";
    return true;
}

// In the order their findings are printed.
const InitRule kInitRules[] = {
    {content_format::kInitUrl, NoBaseAddress, "every update request fails"},
    {content_format::kInitUrl, EndsInSlash,
     "a device appends \"/\" + version + \"/\", so every address holds \"//\""},
    {content_format::kInitUrl, MissingWhileAnUpdateIsOn, "the update has no server to ask"},
    {content_format::kInitVersion, MissingWhileAnUpdateIsOn, "every address gets an empty version segment"},
    {content_format::kInitLuaConfig, MissingWhileScriptsUpdate,
     "the descriptor is asked for at the base address itself"},
    {content_format::kInitResConfig, MissingWhileResourcesUpdate,
     "the catalogue is asked for at the base address itself"},
    {content_format::kInitContentKey, NotAPublicKey, kStartFails},
    {content_format::kInitContentKey, KeyWithoutUpdates, "nothing is fetched to verify"},
    {content_format::kInitLuaRollback, OnWithoutScriptUpdate, "it has no effect"},
    {content_format::kInitLuaOffline, OnWithoutAnyUpdate, "it has no effect"},
    {content_format::kInitLuaOffline, OfflineNeverStarts,
     "no start fetches anything to keep, so none can start offline"},
    {content_format::kInitLuaKeepUnpacked, OnWithoutScriptUpdate, "it has no effect"},
    {content_format::kInitChannels, NotChannels, kStartFails},
    {content_format::kInitLuaFiles, OnWithoutScriptUpdate, "it has no effect"},
};

// Words the type so that it fits behind "is ". RapidJSON keeps true and false as two separate
// types, which share one text here.
const char* TypeName(const rapidjson::Value& v) {
    switch (v.GetType()) {
        case rapidjson::kNullType:
            return "null";
        case rapidjson::kFalseType:
        case rapidjson::kTrueType:
            return "true or false";
        case rapidjson::kObjectType:
            return "an object";
        case rapidjson::kArrayType:
            return "an array";
        case rapidjson::kStringType:
            return "a string";
        case rapidjson::kNumberType:
            return "a number";
    }
    // The cases above cover RapidJSON's seven types; this return only gives the function an end
    // for a value outside the enum.
    return "a value";
}

// Holds the state of one check of one app folder. The stages do not return results to each other;
// they share the findings and the two flags taken from init.json.
class Checker {
  public:
    Checker(std::string appDir, int shellLevel) : app_(std::move(appDir)), shellLevel_(shellLevel) {}

    // Call it once per object, as it moves the findings out. checkInit must come first, since it
    // sets both flags tested below. When init.json cannot be read, it is unknown whether the
    // package needs its own main script, so that check is left out; the scan for shell uses runs
    // in either case.
    std::vector<CheckFinding> run() {
        checkInit();
        checkFlash();
        if (initUsable_ && !luaHot_)
            checkMainScript();
        checkShellUses();
        return std::move(findings_);
    }

  private:
    // The 0 stands for "no line number", which makes FindingLine print the key instead.
    void add(const std::string& file, const std::string& key, const std::string& problem,
             const std::string& effect, bool stopsStart = false) {
        findings_.push_back(CheckFinding{file, key, 0, problem, effect, stopsStart});
    }

    // Reads and parses a JSON file of the package; false (with a finding when it counts) when
    // there is no object to look into.
    bool readObject(const char* file, const char* effect, bool required, rapidjson::Document* doc) {
        const fs::path path = fs::path(app_) / file;
        std::error_code ec;
        // The error_code form does not throw; a path that cannot be examined counts as missing.
        if (!fs::exists(path, ec)) {
            // `required` matters only for absence. A file that exists but is unreadable or
            // malformed gives a finding even when it is optional.
            if (required)
                add(file, "", "is missing", effect, true);
            return false;
        }
        std::string text;
        if (!ReadWholeFile(path.string(), &text)) {
            add(file, "", "cannot be read", effect, true);
            return false;
        }
        Kiv::ParseJson(doc, text.c_str(), text.size());
        if (doc->HasParseError()) {
            add(file, "",
                std::string("is not JSON: ") + rapidjson::GetParseError_En(doc->GetParseError()) +
                    " (at byte " + std::to_string(doc->GetErrorOffset()) + ")",
                effect, true);
            return false;
        }
        // Text such as [1] or 5 is valid JSON but has no members, and the callers go straight on
        // to FindMember, which needs an object.
        if (!doc->IsObject()) {
            add(file, "", "is not a JSON object", effect, true);
            return false;
        }
        return true;
    }

    // `key` is what gets compared, `shown` what gets printed: a member of "loading" is compared by
    // its bare name but shown with the "loading." prefix.
    void unknownKey(const char* file, const std::string& key, const std::string& shown,
                    const std::vector<std::string>& known) {
        size_t distance = 0;
        const std::string nearest = NearestKey(key, known, &distance);
        // One slip in three letters is a typo; further off, the nearest key is only a hint.
        if (!nearest.empty() && distance <= std::max<size_t>(2, nearest.size() / 3)) {
            add(file, shown, "is not a key a device reads: likely a typo of " + Quoted(nearest),
                "it is ignored");
        } else {
            add(file, shown, "is not a key a device reads (the nearest is " + Quoted(nearest) + ")",
                "it is ignored");
        }
    }

    // Each member by the key table (known, of its type), then every rule of kInitRules.
    void checkInit() {
        rapidjson::Document doc;
        if (!readObject(kInit, kStartFails, true, &doc))
            return;
        // Set once the file is an object, whatever findings about its keys follow.
        initUsable_ = true;
        std::vector<std::string> known;
        for (const content_format::InitKey& k : content_format::InitKeys())
            known.emplace_back(k.name);
        const InitView init{doc, IsOn(doc, content_format::kInitLuaHot),
                            IsOn(doc, content_format::kInitResHot)};
        luaHot_ = init.luaHot;

        // The branches exclude each other, so a member gets at most one finding in this loop; the
        // rules further down may add more for the same key.
        for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
            const std::string key(m->name.GetString(), m->name.GetStringLength());
            const rapidjson::Value& v = m->value;
            const content_format::InitKey* k = content_format::FindInitKey(key);
            if (!k) {
                if (std::find(std::begin(kCatalogueOnly), std::end(kCatalogueOnly), key) !=
                    std::end(kCatalogueOnly))
                    add(kInit, key, "is a member of the resource catalogue, not of init/init.json",
                        "it is ignored here");
                else
                    unknownKey(kInit, key, key, known);
            } else if (k->type == content_format::InitType::kBool && v.IsString()) {
                // A quoted "true" looks like a switch that is on, so the finding shows the string
                // itself instead of only naming its type.
                add(kInit, key,
                    "is the string " + Quoted(std::string(v.GetString(), v.GetStringLength())) +
                        ", not true or false",
                    "only the JSON literal true switches it on, so a device takes it as false");
            } else if (k->type == content_format::InitType::kBool && !v.IsBool()) {
                add(kInit, key, std::string("is ") + TypeName(v) + ", not true or false",
                    "a device takes it as false");
            } else if (k->type == content_format::InitType::kNumber &&
                       (!v.IsNumber() || v.GetDouble() <= 0)) {
                // Two cases share this branch: 0 or -3 gives "is not above 0", while "5" in quotes
                // gives "is a string, not a number". The IsNumber test has to precede GetDouble,
                // which is only allowed on numbers.
                add(kInit, key,
                    v.IsNumber() ? "is not above 0" : std::string("is ") + TypeName(v) + ", not a number",
                    "a device ignores it");
            } else if (k->type == content_format::InitType::kString && !v.IsString() &&
                       !(key == std::string(content_format::kInitContentKey) && IsKeyArray(v))) {
                // The content key is the one string key that may also be an array, provided
                // IsKeyArray accepts it; any other array is reported here. The key table decides
                // whether a wrong type stops the start or is merely ignored.
                add(kInit, key, std::string("is ") + TypeName(v) + ", not a string",
                    k->mistypedStopsStart ? kStartFails : "a device ignores it");
            }
        }
        for (const InitRule& rule : kInitRules) {
            std::string problem;
            if (rule.breaks(init, rule.key, &problem))
                add(kInit, rule.key, problem, rule.effect);
        }
    }

    // A picture under init/ as a device shows it: present, and decodable by the engine's loader.
    void checkPicture(const std::string& key, const std::string& name, const std::string& given) {
        // `given` is the start of the sentence in front of the path, so the same check reads
        // "names init/a.png, which is missing" for a listed picture and mentions the default for
        // an unlisted one.
        const std::string file = "init/" + name;
        const fs::path path = fs::path(app_) / file;
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) {
            add(kFlash, key, given + file + ", which is missing", "the picture is skipped");
            return;
        }
        // Load and removal have to use the same string, so the path is made absolute and
        // normalised once.
        const std::string absolute = fs::absolute(path, ec).lexically_normal().string();
        // Pictures under init/ are always stored plain, as the splash reads them.
        host::FileDecoder::Clear();
        host::ImageLoader& loader = host::ImageLoader::Get();
        // Only the outcome is kept, not the pointer, because the removal from the cache that
        // follows may release the picture.
        const bool decodes = loader.load(absolute) != nullptr;
        loader.removeFromCache(absolute);
        if (!decodes)
            add(kFlash, key, given + file + ", which does not decode as PNG or JPEG",
                "the picture is skipped");
    }

    // The file is optional: when it is absent nothing is reported and none of the checks below
    // run.
    void checkFlash() {
        rapidjson::Document doc;
        if (!readObject(kFlash, kDefaults, false, &doc)) {
            // Only init/init.json stops the start.
            for (CheckFinding& f : findings_) {
                // readObject marks its findings as stopping the start. Matching by file name takes
                // that back for this file and leaves those about init.json as they are.
                if (f.file == kFlash)
                    f.stopsStart = false;
            }
            return;
        }
        const std::vector<std::string> known = {"flashes", "delay", "loading"};
        for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
            const std::string key(m->name.GetString(), m->name.GetStringLength());
            if (std::find(known.begin(), known.end(), key) == known.end())
                unknownKey(kFlash, key, key, known);
        }
        auto flashes = doc.FindMember("flashes");
        if (flashes != doc.MemberEnd()) {
            if (!flashes->value.IsArray()) {
                add(kFlash, "flashes",
                    std::string("is ") + TypeName(flashes->value) + ", not an array of names",
                    "no splash picture is shown");
            } else {
                rapidjson::SizeType i = 0;
                for (const auto& item : flashes->value.GetArray()) {
                    // The index advances for each item, skipped ones included, so the name gives
                    // the position in the file: in ["a.png", 3] the number is reported as
                    // flashes[1].
                    const std::string key = "flashes[" + std::to_string(i++) + "]";
                    if (!item.IsString())
                        add(kFlash, key, std::string("is ") + TypeName(item) + ", not a name",
                            "it is skipped");
                    else
                        checkPicture(key, item.GetString(), "names ");
                }
            }
        }
        auto delay = doc.FindMember("delay");
        if (delay != doc.MemberEnd() && !delay->value.IsNumber())
            add(kFlash, "delay", std::string("is ") + TypeName(delay->value) + ", not a number",
                "each splash picture stays 1 second");

        // The name and its wording change together, and only when "loading" is an object with a
        // string "image". In the other cases the default picture is the one checked at the end,
        // even if "loading" itself already has a finding.
        std::string image = "loading_page.png";
        std::string given = "is not given, and the default is ";
        auto loading = doc.FindMember("loading");
        if (loading != doc.MemberEnd()) {
            if (!loading->value.IsObject()) {
                add(kFlash, "loading", std::string("is ") + TypeName(loading->value) + ", not an object",
                    kDefaults);
            } else {
                const std::vector<std::string> page = {"image", "text", "error"};
                for (auto m = loading->value.MemberBegin(); m != loading->value.MemberEnd(); ++m) {
                    const std::string key(m->name.GetString(), m->name.GetStringLength());
                    if (std::find(page.begin(), page.end(), key) == page.end()) {
                        unknownKey(kFlash, key, "loading." + key, page);
                    } else if (!m->value.IsString()) {
                        add(kFlash, "loading." + key,
                            std::string("is ") + TypeName(m->value) + ", not a string",
                            "a device ignores it");
                    } else if (key == "image") {
                        image = m->value.GetString();
                        given = "names ";
                    }
                }
            }
        }
        checkPicture("loading.image", image, given);
    }

    // Stops at the first problem, since each step needs the result of the one before: the file,
    // its text, the decrypted text, the compiler.
    void checkMainScript() {
        const fs::path path = fs::path(app_) / kMain;
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) {
            add(kMain, "", "is missing while \"lua_hot\" is off", "the start has no main script to run");
            return;
        }
        std::string code;
        if (!ReadWholeFile(path.string(), &code)) {
            add(kMain, "", "cannot be read", "the start has no main script to run");
            return;
        }
        const std::string sign = content_format::kScriptSign;
        // The sign at the front is what tells an encrypted script from plain text. A file shorter
        // than the sign compares unequal and is compiled as it stands.
        if (code.compare(0, sign.size(), sign) == 0) {
            std::string plain;
            if (!host::xxtea::DecryptFile(code, content_format::DefaultScriptKey(), sign, &plain)) {
                add(kMain, "", "is encrypted, but not with this build's script key", "it cannot be loaded");
                return;
            }
            code = std::move(plain);
        }
        // Compiled by LuaJIT's own parser in a state of its own; nothing of it runs.
        ScriptCompiler compiler;
        // No verdict on the script is possible here, so the effect is empty and FindingLine leaves
        // out the part after the semicolon.
        if (!compiler.ready()) {
            add(kMain, "", "could not be compiled (no memory for a Lua state)", "");
            return;
        }
        std::string why;
        if (!compiler.compile(code, kMain, &why))
            add(kMain, "", "does not compile: " + why, "the main script raises an error at the start");
    }

    // The scripts the package carries, as plain text: encrypted ones with the build's key (the
    // main script's check names one that is not), compiled ones skipped.
    std::vector<std::pair<std::string, std::string>> readScripts() const {
        std::vector<std::pair<std::string, std::string>> scripts;
        const fs::path root = fs::path(app_) / kScripts;
        std::error_code ec;
        // The error_code forms are used because the plain ones throw. A missing "lua" folder or a
        // failure on the way ends the walk quietly, and the scripts read so far are still
        // returned.
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::string code;
            // The file is read last, so only regular files ending in .lua are loaded.
            if (!it->is_regular_file(ec) || it->path().extension() != ".lua" ||
                !ReadWholeFile(it->path().string(), &code))
                continue;
            const std::string sign = content_format::kScriptSign;
            std::string plain;
            if (code.compare(0, sign.size(), sign) == 0 &&
                !host::xxtea::DecryptFile(code, content_format::DefaultScriptKey(), sign, &plain))
                continue;
            // `plain` stays empty for a script without the sign, whose text is used as it was
            // read.
            if (!plain.empty())
                code = std::move(plain);
            // These three bytes open LuaJIT bytecode, which has no source lines to search. Testing
            // after decryption also catches bytecode that was stored encrypted.
            if (code.compare(0, 3, "\x1bLJ") != 0)
                scripts.emplace_back(it->path().lexically_relative(app_).generic_string(), std::move(code));
        }
        // Directory iteration has no fixed order; sorting by path makes the output the same from
        // run to run.
        std::sort(scripts.begin(), scripts.end());
        return scripts;
    }

    // An empty reason means the shell level offers the use. Findings carry a line number and no
    // key, so they print as "lua/a.lua:12: " followed by the reason.
    void checkShellUses() {
        for (const auto& [file, code] : readScripts()) {
            for (const ScriptUse& use : FindScriptUses(code)) {
                const std::string reason = UnofferedReason(use, shellLevel_);
                if (!reason.empty())
                    findings_.push_back(CheckFinding{file, "", use.line, reason, "", false});
            }
        }
    }

    std::string app_;
    int shellLevel_;
    // Kept in the order the stages add them, which is also the order they are printed in.
    std::vector<CheckFinding> findings_;
    bool initUsable_ = false;
    // Means something only while initUsable_ is true; before that, false is just the initial
    // value.
    bool luaHot_ = false;
};

// Levenshtein distance with a single row: after round i, row[j] is the cost of turning the first i
// letters of a into the first j letters of b. For "ab" and "b" the row goes from 0 1 to 1 1 to 2
// 1, so the result is 1. Swapping two neighbouring letters costs 2.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous round's value one column to the left, which the single row has
        // already overwritten by the time it is needed.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before row[j] is overwritten, as it becomes the diagonal of the next column.
            const size_t above = row[j];
            const size_t same = a[i - 1] == b[j - 1] ? 0 : 1;
            // The three candidates are dropping a letter of a, inserting a letter of b, and
            // replacing or keeping the letter.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + same});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string Lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // plain char can give for bytes above 127.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Compares without regard to case but returns the key in its known spelling, so "URL" is at
// distance 0 from "url". On a tie the earlier key wins, because only a smaller distance replaces
// the best. An empty list gives an empty string and the largest size_t as distance; `distance` may
// be null.
std::string NearestKey(const std::string& word, const std::vector<std::string>& known, size_t* distance) {
    std::string best;
    size_t bestDistance = static_cast<size_t>(-1);
    const std::string lower = Lower(word);
    for (const std::string& k : known) {
        const size_t d = EditDistance(lower, Lower(k));
        if (d < bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    if (distance)
        *distance = bestDistance;
    return best;
}

// Has three shapes: file, line and problem when there is a line number; file, quoted key and
// problem when there is a key; otherwise only file and problem. A line number takes precedence
// over a key.
std::string FindingLine(const CheckFinding& f) {
    std::string line = f.file;
    if (f.line > 0)
        line += ":" + std::to_string(f.line) + ": ";
    else
        line += f.key.empty() ? " " : ": " + Quoted(f.key) + " ";
    line += f.problem;
    if (!f.effect.empty())
        line += "; " + f.effect;
    return line;
}

std::vector<CheckFinding> CheckApp(const std::string& appDir, int shellLevel) {
    return Checker(appDir, shellLevel).run();
}

// Answers false when init.json is missing, unreadable, malformed or not an object. The object test
// stands before IsOn for a reason: IsOn looks up a member, which needs an object.
bool AppFetchesAtStart(const std::string& appDir) {
    std::string text;
    if (!ReadWholeFile((fs::path(appDir) / kInit).string(), &text))
        return false;
    rapidjson::Document doc;
    Kiv::ParseJson(&doc, text.c_str(), text.size());
    return !doc.HasParseError() && doc.IsObject() &&
           (IsOn(doc, content_format::kInitLuaHot) || IsOn(doc, content_format::kInitResHot));
}

// Arguments are taken from left to right, so help wins only if nothing before it was bad usage.
// Findings are printed after all stages have finished.
int CheckCommand(const std::vector<std::string>& args) {
    std::string app;
    int shellLevel = shell_api::kLevel;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) {
            std::fputs(kHelp, stdout);
            return kExitOk;
        }
        if (a == "--min-shell") {
            // The bounds test comes first, so the option as last argument is refused instead of
            // reading past the end; ++i then consumes the value, which keeps the loop from taking
            // it for the folder.
            if (i + 1 >= args.size() || !ParseShellLevel(args[++i], &shellLevel))
                return UsageError("check", "--min-shell needs a whole number of 1 or more");
            continue;
        }
        // A lone "-" is not an option and is taken as a folder name.
        if (a.size() > 1 && a[0] == '-')
            return UsageError("check", "unknown option '" + a + "'");
        if (!app.empty())
            return UsageError("check", "more than one app folder given");
        app = a;
    }
    if (app.empty())
        return UsageError("check", "no app folder given");
    std::error_code ec;
    // Also false for a path that does not exist or cannot be examined, so the stages run only on a
    // real folder.
    if (!fs::is_directory(app, ec))
        return Failure("check", "'" + app + "' is not a folder");
    const std::vector<CheckFinding> findings = CheckApp(app, shellLevel);
    for (const CheckFinding& f : findings)
        std::printf("%s\n", FindingLine(f).c_str());
    if (findings.empty()) {
        std::printf("exshell check: %s: no findings\n", app.c_str());
        return kExitOk;
    }
    std::printf("exshell check: %s: %zu finding%s\n", app.c_str(), findings.size(),
                findings.size() == 1 ? "" : "s");
    // Findings give the failure status even when none of them would stop a start.
    return kExitFailure;
}

}  // namespace exshell
