// The application base: the callbacks a device's engine makes during the app's life. The host
// program calls them in the same order a device would. Main thread only.
#pragma once

namespace host {

class Application {
  public:
    // The one application object (null before one is constructed).
    static Application* Get();
    Application();
    virtual ~Application();

    // Asked before the GL surface is created; sets the GL view's context attributes.
    virtual void initContextAttributes() {}
    // The GL view exists; returns whether launching succeeded.
    virtual bool onLaunched() = 0;
    virtual void onEnteredBackground() {}
    virtual void onEnteringForeground() {}
};

}  // namespace host
