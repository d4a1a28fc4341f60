// The application object: the engine reports the app's life here (context attributes, launch,
// background, foreground). One instance, owned by the library entry's static owner. Main thread.
#pragma once

#include "platform/scene/Application.h"

class MyApplication : public host::Application {
  public:
    MyApplication() = default;
    ~MyApplication() override;

    void initContextAttributes() override;
    bool onLaunched() override;
    void onEnteredBackground() override;
    void onEnteringForeground() override;
};
