#include "platform/scene/Sprite.h"

#include "host/image/Texture.h"
#include "platform/image/ImageLoader.h"

namespace host {

Sprite::Sprite() {
    setAnchorPoint(Vec2{0.5f, 0.5f});
}

Sprite::~Sprite() {
    if (texture_)
        texture_->release();
}

Sprite* Sprite::create(const std::string& file) {
    // The loader has already logged the file's name when it gives no texture.
    Texture* t = ImageLoader::Get().load(file);
    if (!t)
        return nullptr;
    return createWithTexture(t);
}

Sprite* Sprite::createWithTexture(Texture* texture) {
    Sprite* s = new Sprite;
    if (texture) {
        texture->retain();
        s->texture_ = texture;
        s->setContentSize(Size{static_cast<float>(texture->width()), static_cast<float>(texture->height())});
    }
    s->autorelease();
    return s;
}

}  // namespace host
