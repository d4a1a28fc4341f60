// The software renderer: draws the running scene into a frame of the GL view's frame size.
// Main thread only (it reads the scene graph).
//
// Design units map to pixels with the GL view's show-all scale and letterbox; drawing is clipped
// to the design area and the letterbox stays black. Children below z order 0 are drawn before
// their parent, the rest after it, in child order. Sprites show their picture, labels their text
// in the default TrueType font with the shadow under it, skeletal animation displays their atlas
// picture centred on their position. Pictures are blended by their alpha.
#pragma once

#include <memory>
#include <string>

#include "simulator/render/Frame.h"

namespace host {

class Node;

class Renderer {
  public:
    static Renderer& Get();

    // Finds the default font and installs its measure for labels, so their content sizes match
    // what is drawn; the font file is read when the first label is measured or drawn, and glyphs
    // it lacks come from the fallback font (Font::FindFallbackFile) when that is installed. False
    // (with the reason in `why`) when no font is found; a later call tries again. True at once
    // when already done.
    bool init(std::string* why);
    bool ready() const;

    // Draws the running scene (black when there is none). Labels are skipped until init succeeds.
    void drawRunningScene(Frame* frame);
    // Draws `root` and its subtree as if it were the running scene.
    void drawTree(Node* root, Frame* frame);

  private:
    Renderer();
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace host
