// A picture node. Main thread only.
#pragma once

#include <string>

#include "platform/scene/Node.h"

namespace host {

class Texture;

class Sprite : public Node {
  public:
    // Loads the picture through the image loader (search paths, decoder hook). Returns an
    // autoreleased sprite, or null (with a log line naming the file) when it has no texture.
    static Sprite* create(const std::string& file);
    // A sprite showing an existing texture (e.g. an atlas picture); texture may be null.
    static Sprite* createWithTexture(Texture* texture);
    Texture* texture() const { return texture_; }
    const char* typeName() const override { return "Sprite"; }

  protected:
    Sprite();
    ~Sprite() override;

  private:
    Texture* texture_ = nullptr;
};

}  // namespace host
