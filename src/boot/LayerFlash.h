// The splash layer: the splash pictures of "init/flash.json" one after the other, then the loading
// page with its line of text and a start layer on it. A failed start step turns the line into
// the error text; one tap then builds the loading page and runs the start again. Main thread
// only. Owned by its scene through the scene graph.
#pragma once

#include <string>
#include <vector>

#include "platform/scene/Node.h"

namespace host {
class Label;
}

class LayerFlash : public host::Layer {
  public:
    // Autoreleased; reads the frame size and the configuration and starts showing at once.
    LayerFlash();

    void initConfig();
    void showFlash();
    void startLoading();

    const char* typeName() const override { return "LayerFlash"; }

  protected:
    ~LayerFlash() override;

  private:
    // A picture under "init/" centred and scaled to cover the whole screen; a picture without a
    // file or that does not decode is skipped with a log line.
    void showPicture(const std::string& name);
    void onStartError(const std::string& text);

    float delay_ = 1.0f;
    float designWidth_ = 0;
    float designHeight_ = 0;
    std::vector<std::string> flashes_;
    int flashIndex_ = 0;
    std::string loadingImage_;
    std::string loadingText_;
    std::string errorText_;
    host::Label* label_ = nullptr;  // a child; replaced with the loading page
};
