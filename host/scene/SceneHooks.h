// The scene graph's resets for tests and the host program; host only, each defined beside the
// state it touches (SceneManager.cpp, Action.cpp, Touch.cpp). Main thread only.
#pragma once

namespace host::hooks {

// The scene manager drops every scene.
void ResetScenes();
// The action runner cancels every action.
void ResetActions();
// The event dispatcher drops every listener and every touch in progress.
void ResetTouches();

}  // namespace host::hooks
