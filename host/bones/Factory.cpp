/*
 * Loads skeleton and atlas files, keeps them by name and builds displays from them. Entries are
 * held by shared pointers that each built display shares, so clear() does not take the data away
 * from a display in use. The single instance also schedules the callback that advances all live
 * displays, so this clock runs only while the instance exists. Load the skeleton and its atlas
 * before calling buildArmatureDisplay(), because a display built earlier does not pick up an atlas
 * loaded later.
 */
#include "platform/bones/Factory.h"

#include "host/bones/Armature.h"
#include "host/bones/BonesParse.h"
#include "platform/core/Scheduler.h"
#include "platform/files/Files.h"
#include "platform/image/ImageLoader.h"
#include "platform/log/LogSink.h"

namespace host::bones {

namespace {

// Together with the factory's address this identifies the scheduled callback, so schedule and
// unschedule must pass the same pair.
const char* const kClockKey = "bones clock";
Factory* g_factory = nullptr;

// The result is borrowed from the shared pointer in the list; it does not keep the entry alive
// after clear().
template <typename T>
T* FindByName(const std::vector<std::shared_ptr<T>>& v, const std::string& name) {
    for (const auto& p : v)
        if (p->name == name)
            return p.get();
    return nullptr;
}

// The file's text, or empty with a log line.
std::string ReadFile(const std::string& file, const char* what) {
    std::string text = Files::Get().readText(file);
    if (text.empty())
        EngineLog("bones: cannot load %s %s: file missing or empty", what, file.c_str());
    return text;
}

}  // namespace

Factory* Factory::Instance() {
    return g_factory;
}

// Repeated calls return the same instance; until the first one, Instance() answers null.
Factory* Factory::CreateInstance() {
    if (!g_factory)
        g_factory = new Factory;
    return g_factory;
}

// Does nothing harmful when there is no instance. Otherwise the loaded lists go with it, and live
// displays keep their data but are no longer advanced.
void Factory::DestroyInstance() {
    delete g_factory;
    g_factory = nullptr;
}

Factory::Factory() {
    Scheduler::Get().schedule([](float dt) { ArmatureDisplay::AdvanceAll(dt); }, this, 0,
                              Scheduler::kRepeatForever, 0, false, kClockKey);
}

// The callback does not use the factory itself, so left scheduled it would go on advancing
// displays, and a later factory could add a second one that moves them twice per update.
Factory::~Factory() {
    Scheduler::Get().unschedule(kClockKey, this);
}

const SkeletonData* Factory::loadDragonBonesData(const std::string& file, const std::string& name,
                                                 float scale) {
    // A name already loaded is answered without reading the file, so `file` and `scale` have no
    // effect in that case.
    if (!name.empty())
        if (const SkeletonData* existing = FindByName(data_, name))
            return existing;
    std::string text = ReadFile(file, "skeleton data");
    if (text.empty())
        return nullptr;
    auto data = std::make_shared<SkeletonData>();
    std::string why;
    if (!ParseSkeletonData(text, data.get(), &why)) {
        EngineLog("bones: cannot load skeleton data %s: %s", file.c_str(), why.c_str());
        return nullptr;
    }
    // The caller's name replaces the one in the file, so one file can be loaded under several
    // names.
    if (!name.empty())
        data->name = name;
    if (data->name.empty()) {
        EngineLog("bones: cannot load skeleton data %s: no name", file.c_str());
        return nullptr;
    }
    // Checked again because the name may only now be known from the file. The fresh copy is then
    // dropped and the first entry keeps its scale, so names stay unique in the list.
    if (const SkeletonData* existing = FindByName(data_, data->name))
        return existing;
    data->scale = scale;
    data_.push_back(data);
    return data.get();
}

// Follows the same steps as loadDragonBonesData(), with a separate list: an atlas and a skeleton
// may share a name, and buildArmatureDisplay() relies on that for its default.
const TextureAtlasData* Factory::loadTextureAtlasData(const std::string& file, const std::string& name,
                                                      float scale) {
    if (!name.empty())
        if (const TextureAtlasData* existing = FindByName(atlases_, name))
            return existing;
    std::string text = ReadFile(file, "texture atlas");
    if (text.empty())
        return nullptr;
    auto atlas = std::make_shared<TextureAtlasData>();
    std::string why;
    if (!ParseTextureAtlasData(text, atlas.get(), &why)) {
        EngineLog("bones: cannot load texture atlas %s: %s", file.c_str(), why.c_str());
        return nullptr;
    }
    if (!name.empty())
        atlas->name = name;
    if (atlas->name.empty()) {
        EngineLog("bones: cannot load texture atlas %s: no name", file.c_str());
        return nullptr;
    }
    if (const TextureAtlasData* existing = FindByName(atlases_, atlas->name))
        return existing;
    // The picture sits beside the atlas file unless the atlas names an absolute path.
    size_t slash = file.rfind('/');
    // For the file "ui/hero.json", the image "hero.png" becomes "ui/hero.png", while
    // "/pics/hero.png" stays as it is. A file name without a slash has no folder to add.
    atlas->imageFile = atlas->imagePath[0] == '/' || slash == std::string::npos
                           ? atlas->imagePath
                           : file.substr(0, slash + 1) + atlas->imagePath;
    atlas->scale = scale;
    atlases_.push_back(atlas);
    return atlas.get();
}

ArmatureDisplay* Factory::buildArmatureDisplay(const std::string& armatureName, const std::string& dataName,
                                               const std::string&, const std::string& textureAtlasName) {
    std::shared_ptr<SkeletonData> data;
    const ArmatureData* armature = nullptr;
    // Without a data name the skeletons are searched in load order and the first one holding the
    // armature wins. Its shared pointer is kept because `armature` points inside it.
    for (const auto& d : data_) {
        if (!dataName.empty() && d->name != dataName)
            continue;
        if ((armature = d->armature(armatureName))) {
            data = d;
            break;
        }
    }
    if (!armature) {
        if (dataName.empty())
            EngineLog("bones: no armature %s in the loaded data", armatureName.c_str());
        else
            EngineLog("bones: no armature %s in data %s", armatureName.c_str(), dataName.c_str());
        return nullptr;
    }
    // By default the atlas is the one named like the skeleton that was found.
    const std::string& atlasName = textureAtlasName.empty() ? data->name : textureAtlasName;
    std::shared_ptr<TextureAtlasData> atlas;
    for (const auto& a : atlases_)
        if (a->name == atlasName)
            atlas = a;
    Armature* a = TakeArmature();
    a->data = data;
    a->armature = armature;
    // Binds a new Animation to this armature. Nothing is started here, so the caller has to call
    // play().
    a->animation = Animation(armature);
    if (atlas) {
        a->atlas = atlas;
        a->texture.reset(ImageLoader::Get().load(atlas->imageFile));
    } else {
        // A missing atlas is not a failure: the display is still built, and its atlas() and
        // texture() return null.
        EngineLog("bones: no texture atlas %s for armature %s", atlasName.c_str(), armatureName.c_str());
    }
    auto* display = new ArmatureDisplay(a);
    // The creating reference goes to the release pool, which is drained at the end of the frame. A
    // caller that wants the display longer must have it retained before then.
    display->autorelease();
    return display;
}

// The images go first because their file names are stored in the atlases cleared below. Pointers
// returned by the load calls become invalid here unless a display still shares the entry.
void Factory::clear(bool releaseImages) {
    if (releaseImages)
        for (const auto& a : atlases_)
            ImageLoader::Get().removeFromCache(a->imageFile);
    data_.clear();
    atlases_.clear();
}

const SkeletonData* Factory::dragonBonesData(const std::string& name) const {
    return FindByName(data_, name);
}

const TextureAtlasData* Factory::textureAtlasData(const std::string& name) const {
    return FindByName(atlases_, name);
}

std::vector<std::string> Factory::dataNames() const {
    std::vector<std::string> out;
    for (const auto& d : data_)
        out.push_back(d->name);
    return out;
}

std::vector<std::string> Factory::atlasNames() const {
    std::vector<std::string> out;
    for (const auto& a : atlases_)
        out.push_back(a->name);
    return out;
}

}  // namespace host::bones
