// The start layer: an invisible layer over the loading page that reads the boot configuration,
// runs the enabled update steps one after the other and then starts the script engine with
// "ex/main.lua". A failed step is handed to the error callback as "1", "2" or "3". Main thread only.
// Owned by its parent (the splash layer) through the scene graph.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "kiv/Lifetime.h"
#include "platform/scene/Node.h"

class GameStart : public host::Layer {
  public:
    using ErrorCallback = std::function<void(std::string)>;

    // Autoreleased; the parent's reference keeps it. Step 1 runs 0.5 s after it enters the
    // running scene.
    explicit GameStart(ErrorCallback onError);

    void startLoad();
    // Runs the next queued step, or onOK() when none is left.
    void stepUp();
    void onError(const std::string& text);
    // Search paths, image decoder, script engine, modules, bridge, key and sign, main script.
    void onOK();

    const char* typeName() const override { return "GameStart"; }

  protected:
    ~GameStart() override;

  private:
    // A step's completion arrives later; it must find its start layer still in the scene.
    std::function<void(bool)> completion(const std::string& errorText);

    std::deque<std::function<void()>> steps_;
    ErrorCallback onError_;
    // Completions hold a token of it: once the layer is gone they do nothing.
    Kiv::Lifetime lifetime_;
};
