#include "boot/LayerFlash.h"

#include <rapidjson/document.h>

#include <algorithm>

#include "boot/GameStart.h"
#include "kiv/Json.h"
#include "kiv/Log.h"
#include "platform/files/Files.h"
#include "platform/image/ImageLoader.h"
#include "platform/scene/Action.h"
#include "platform/scene/GlView.h"
#include "platform/scene/Label.h"
#include "platform/scene/Sprite.h"
#include "platform/scene/Touch.h"

namespace {
const char kConfigFile[] = "init/flash.json";
const char kPictureFolder[] = "init/";
const char kDefaultLoadingImage[] = "loading_page.png";
const float kLabelFontSize = 24;
}  // namespace

LayerFlash::LayerFlash() {
    autorelease();
    // Taken before showFlash(), which places and scales pictures by these sizes.
    host::Size frame = host::GlView::Get().frameSize();
    designWidth_ = frame.width;
    designHeight_ = frame.height;
    // Pictures under init/ are always stored plain.
    host::FileDecoder::Clear();
    initConfig();
    showFlash();
}

LayerFlash::~LayerFlash() = default;

// Every key is optional. Without a usable file there are no splash pictures, the delay stays at 1
// second and the default loading image is used.
void LayerFlash::initConfig() {
    std::string text = host::Files::Get().readText(kConfigFile);
    if (text.empty())
        return;
    rapidjson::Document doc;
    Kiv::ParseJson(&doc, text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject())
        return;

    auto flashes = doc.FindMember("flashes");
    if (flashes != doc.MemberEnd() && flashes->value.IsArray()) {
        for (const auto& item : flashes->value.GetArray()) {
            if (item.IsString())
                flashes_.emplace_back(item.GetString());
        }
    }
    auto loading = doc.FindMember("loading");
    if (loading != doc.MemberEnd() && loading->value.IsObject()) {
        const auto& page = loading->value;
        // Leaves the field as it was when the key is missing or not a string.
        auto take = [&page](const char* key, std::string* out) {
            auto m = page.FindMember(key);
            if (m != page.MemberEnd() && m->value.IsString())
                *out = m->value.GetString();
        };
        take("image", &loadingImage_);
        take("text", &loadingText_);
        take("error", &errorText_);
    }
    auto delay = doc.FindMember("delay");
    if (delay != doc.MemberEnd() && delay->value.IsNumber()) {
        delay_ = static_cast<float>(delay->value.GetDouble());
    }
}

void LayerFlash::showPicture(const std::string& name) {
    const std::string file = kPictureFolder + name;
    host::Sprite* sprite = host::Sprite::create(file);
    if (!sprite) {
        Kiv::Log::Warning(KIV_TAG, "picture %s cannot be shown, skipped", file.c_str());
        return;
    }
    host::Size size = sprite->contentSize();
    sprite->setPosition(designWidth_ / 2, designHeight_ / 2);
    if (size.width > 0 && size.height > 0) {
        sprite->setScale(std::max(designWidth_ / size.width, designHeight_ / size.height));
    }
    addChild(sprite);
}

void LayerFlash::showFlash() {
    if (flashIndex_ < static_cast<int>(flashes_.size())) {
        removeAllChildren();
        label_ = nullptr;
        showPicture(flashes_[static_cast<size_t>(flashIndex_)]);
        // The delay also runs when the picture was skipped. With two pictures the index is 0, then
        // 1, and the third call finds 2 and starts loading.
        runAction(host::Sequence::create(
            {host::Delay::create(delay_), host::Call::create([this] { showFlash(); })}));
        ++flashIndex_;
        return;
    }
    startLoading();
}

void LayerFlash::startLoading() {
    // On a retry this also takes out the failed GameStart, so a late answer to one of its steps is
    // ignored.
    removeAllChildren();
    label_ = nullptr;
    if (loadingImage_.empty())
        loadingImage_ = kDefaultLoadingImage;
    showPicture(loadingImage_);

    label_ = host::Label::create(loadingText_, "", kLabelFontSize);
    label_->setPosition(designWidth_ / 2, designHeight_ / 3);
    addChild(label_);
    label_->enableShadow(host::Color4{0, 0, 0, 255}, host::Size{2, -2}, 0);

    Kiv::Log::Verbose(KIV_TAG, "---- frame size %.2f %.2f", designWidth_, designHeight_);

    addChild(new GameStart([this](std::string text) { onStartError(text); }));
}

void LayerFlash::onStartError(const std::string& text) {
    // The step's code follows the configured text: "Error " and "2" show as "Error 2".
    if (label_)
        label_->setText(errorText_ + text);

    host::TouchListener* listener = host::TouchListener::create();
    listener->swallowTouches = true;
    listener->onBegan = [](host::Touch&) { return true; };
    listener->onEnded = [this, listener](host::Touch&) {
        // Removing the listener may free this closure: keep what is needed on the stack first.
        LayerFlash* self = this;
        host::TouchListener* own = listener;
        // Removed before the restart, so that one failure allows one retry and later taps do not
        // start it again.
        host::EventDispatcher::Get().removeListener(own);
        self->startLoading();
    };
    host::EventDispatcher::Get().addListenerWithSceneGraphPriority(listener, this);
}
