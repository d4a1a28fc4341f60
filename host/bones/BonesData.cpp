/*
 * Turns the JSON text of skeleton and texture atlas files into plain data and finds entries in it
 * by name. Both parsers check the root first, read members through small helpers that test kind
 * and range, and build the result in a local object that is moved to the caller at the very end. A
 * failure therefore leaves the caller's object untouched, with the first problem found in `why`.
 * The lookups return pointers into the vectors, which hold only while those vectors stay
 * unchanged.
 */
#include "platform/bones/BonesData.h"

#include <cmath>

#include <rapidjson/document.h>

#include "host/bones/BonesParse.h"

namespace host::bones {

namespace {

using Value = rapidjson::Value;

// Returns false in every case, so a caller can report and leave in one statement; a null `why`
// just loses the text.
bool Fail(std::string* why, std::string text) {
    if (why)
        *why = std::move(text);
    return false;
}

// Optional members: absent leaves `out` as it is; present but of the wrong kind fails.
bool OptionalNumber(const Value& object, const char* key, double* out) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd())
        return true;
    // Values that are not finite are refused here because NaN would slip through the callers'
    // range tests: NaN < 0 is false.
    if (!it->value.IsNumber() || !std::isfinite(it->value.GetDouble()))
        return false;
    *out = it->value.GetDouble();
    return true;
}

// The copy uses the stored length, so a text with an escaped zero character in it is not cut short
// there.
bool OptionalString(const Value& object, const char* key, std::string* out) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd())
        return true;
    if (!it->value.IsString())
        return false;
    *out = std::string(it->value.GetString(), it->value.GetStringLength());
    return true;
}

// The presence test is needed because OptionalString() reports success for an absent member. An
// empty text counts as missing.
bool RequiredString(const Value& object, const char* key, std::string* out) {
    return object.HasMember(key) && OptionalString(object, key, out) && !out->empty();
}

// Starting from the current value keeps the default when the member is absent. Reading through a
// double accepts 12.0 and refuses 12.5, and the range test must precede the cast, which is
// undefined for a value that int cannot hold.
bool OptionalInt(const Value& object, const char* key, int* out) {
    double d = *out;
    if (!OptionalNumber(object, key, &d) || d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0)
        return false;
    *out = static_cast<int>(d);
    return true;
}

bool ParseRoot(const std::string& json, rapidjson::Document* doc, std::string* why) {
    // Iterative, so that no depth of nesting can exhaust the stack; it accepts and refuses exactly
    // what the recursive parser does.
    doc->Parse<rapidjson::kParseIterativeFlag>(json.c_str(), json.size());
    if (doc->HasParseError())
        return Fail(why, "not JSON");
    // The parsers look up members right after this, and RapidJSON asserts when that is done on
    // anything but an object.
    if (!doc->IsObject())
        return Fail(why, "not a JSON object");
    return true;
}

// The name is read first so that the later messages can say which animation is bad. Zero is
// accepted for both numbers: a playTimes of 0 means looping without end to Animation, which also
// handles a pass of no length.
bool ParseAnimation(const Value& v, AnimationData* out, std::string* why) {
    if (!v.IsObject())
        return Fail(why, "an animation is not an object");
    if (!RequiredString(v, "name", &out->name))
        return Fail(why, "an animation has no \"name\"");
    if (!OptionalNumber(v, "duration", &out->duration) || out->duration < 0)
        return Fail(why, "animation " + out->name + " has a bad \"duration\"");
    if (!OptionalInt(v, "playTimes", &out->playTimes) || out->playTimes < 0)
        return Fail(why, "animation " + out->name + " has a bad \"playTimes\"");
    return true;
}

bool ParseArmature(const Value& v, double frameRate, ArmatureData* out, std::string* why) {
    if (!v.IsObject())
        return Fail(why, "an armature is not an object");
    if (!RequiredString(v, "name", &out->name))
        return Fail(why, "an armature has no \"name\"");
    // The file's rate is the default: in a file with 24, an armature without its own rate gets 24,
    // while one that states 30 keeps 30.
    out->frameRate = frameRate;
    if (!OptionalNumber(v, "frameRate", &out->frameRate) || out->frameRate <= 0)
        return Fail(why, "armature " + out->name + " has a bad \"frameRate\"");
    auto it = v.FindMember("animation");
    // An armature without animations is valid. Its list stays empty, and Animation::play() then
    // returns false.
    if (it == v.MemberEnd())
        return true;
    if (!it->value.IsArray())
        return Fail(why, "armature " + out->name + " has an \"animation\" that is not an array");
    for (const Value& a : it->value.GetArray()) {
        AnimationData animation;
        if (!ParseAnimation(a, &animation, why))
            return false;
        out->animations.push_back(std::move(animation));
    }
    return true;
}

}  // namespace

// The parser does not refuse repeated names; the first in file order wins, and a later one cannot
// be reached by name.
const AnimationData* ArmatureData::animation(const std::string& n) const {
    for (const auto& a : animations)
        if (a.name == n)
            return &a;
    return nullptr;
}

const ArmatureData* SkeletonData::armature(const std::string& n) const {
    for (const auto& a : armatures)
        if (a.name == n)
            return &a;
    return nullptr;
}

const AtlasRegion* TextureAtlasData::region(const std::string& n) const {
    for (const auto& r : regions)
        if (r.name == n)
            return &r;
    return nullptr;
}

bool ParseSkeletonData(const std::string& json, SkeletonData* out, std::string* why) {
    rapidjson::Document doc;
    if (!ParseRoot(json, &doc, why))
        return false;
    SkeletonData data;
    if (!OptionalString(doc, "name", &data.name))
        return Fail(why, "\"name\" is not a text");
    if (!OptionalString(doc, "version", &data.version))
        return Fail(why, "\"version\" is not a text");
    // Read before the armatures because each of them takes this value as its default. Zero is
    // refused along with negative rates.
    if (!OptionalNumber(doc, "frameRate", &data.frameRate) || data.frameRate <= 0)
        return Fail(why, "bad \"frameRate\"");
    auto it = doc.FindMember("armature");
    // The array must be present but may be empty, which gives a skeleton without armatures.
    if (it == doc.MemberEnd() || !it->value.IsArray())
        return Fail(why, "no \"armature\" array");
    for (const Value& a : it->value.GetArray()) {
        ArmatureData armature;
        if (!ParseArmature(a, data.frameRate, &armature, why))
            return false;
        data.armatures.push_back(std::move(armature));
    }
    *out = std::move(data);
    return true;
}

bool ParseTextureAtlasData(const std::string& json, TextureAtlasData* out, std::string* why) {
    rapidjson::Document doc;
    if (!ParseRoot(json, &doc, why))
        return false;
    TextureAtlasData atlas;
    if (!OptionalString(doc, "name", &atlas.name))
        return Fail(why, "\"name\" is not a text");
    // Must not be empty, as Factory looks at the first character of this path to tell an absolute
    // path from a relative one.
    if (!RequiredString(doc, "imagePath", &atlas.imagePath))
        return Fail(why, "no \"imagePath\"");
    if (!OptionalInt(doc, "width", &atlas.width) || !OptionalInt(doc, "height", &atlas.height) ||
        atlas.width < 0 || atlas.height < 0)
        return Fail(why, "bad \"width\" or \"height\"");
    auto it = doc.FindMember("SubTexture");
    // The regions are optional: without this member the atlas loads with an empty list.
    if (it != doc.MemberEnd()) {
        if (!it->value.IsArray())
            return Fail(why, "\"SubTexture\" is not an array");
        for (const Value& v : it->value.GetArray()) {
            AtlasRegion r;
            // The object test has to come first, since the member lookup inside RequiredString()
            // is not allowed on other kinds of value.
            if (!v.IsObject() || !RequiredString(v, "name", &r.name))
                return Fail(why, "a SubTexture has no \"name\"");
            // A position may be negative, a size may not. Absent members keep the defaults of
            // AtlasRegion.
            if (!OptionalInt(v, "x", &r.x) || !OptionalInt(v, "y", &r.y) ||
                !OptionalInt(v, "width", &r.width) || !OptionalInt(v, "height", &r.height) || r.width < 0 ||
                r.height < 0)
                return Fail(why, "SubTexture " + r.name + " has a bad position or size");
            atlas.regions.push_back(std::move(r));
        }
    }
    *out = std::move(atlas);
    return true;
}

}  // namespace host::bones
