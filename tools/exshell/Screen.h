// What `exshell run` shows: screenshots at chosen game times and on exit, and the live window.
// Main thread only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/scene/Geometry.h"

namespace host {
class Application;
}

namespace exshell {

struct ScreenOptions {
    std::vector<std::pair<double, std::string>> shotsAt;  // game time in seconds, PNG file
    std::string shotOnExit;
    bool window = false;
};

// A point of the window (pixels, origin top left, rows down) in design units, through the GL
// view's show-all mapping: where a click there taps.
host::Vec2 WindowPointToDesign(int x, int y);

// The run command's help lines for these options.
extern const char kScreenHelp[];

// Reads one option at args[*i] into `options`. Returns false when the option is not one of
// these; true when it is (with *i on its last word), `error` then set when it is malformed.
bool ParseScreenOption(const std::vector<std::string>& args, size_t* i, ScreenOptions* options,
                       std::string* error);

class Screen {
  public:
    explicit Screen(ScreenOptions options);
    ~Screen();

    // Before the launch: loads the font (label sizes follow it from then on) and opens the window
    // when asked. False (with the reason) when there is no display, or no font for a run that
    // draws.
    bool start(std::string* why);
    // After every frame, with the game time: takes the screenshots that are due, draws the
    // window and turns its events into taps, background/foreground and the app's leaving.
    void afterFrame(host::Application* app, double gameTime);
    // At the end of the run (at `gameTime`): the screenshot on exit, and a line for each screenshot
    // whose time never came. False when a screenshot could not be written.
    bool finish(double gameTime);
    // False once a screenshot failed to be written (the run then ends with status 1).
    bool ok() const { return ok_; }

  private:
    void shoot(const std::string& file);
    ScreenOptions options_;
    size_t nextShot_ = 0;
    bool ok_ = true;
    struct Window;
    std::unique_ptr<Window> window_;
};

}  // namespace exshell
