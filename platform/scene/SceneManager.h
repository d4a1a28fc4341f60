// The scene stack and the running scene. Main thread only.
//
// Stack operations change the stack at once; the running scene follows the top of the stack at
// the next frame (the old one exits and is cleaned up, the new one enters).
#pragma once

#include <cstddef>

namespace host {

class Scene;

class SceneManager {
  public:
    static SceneManager& Get();

    // Pushes the scene onto the stack (the first scene of a game, or one more on top).
    void runWithScene(Scene* scene);
    // Replaces the top of the stack.
    void replaceScene(Scene* scene);
    // Pops every scene above the root.
    void popToRootScene();
    // The scene that has entered (null before the first frame that applied a scene).
    Scene* runningScene() const;
    size_t stackSize() const;
    Scene* stackAt(size_t index) const;  // 0 = root

    // Frame loop only: applies a pending change of the running scene.
    void applyPending();

  private:
    SceneManager() = default;
};

}  // namespace host
