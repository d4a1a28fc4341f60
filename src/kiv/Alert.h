// Modal alerts through the Java side, one at a time: requests are queued, the front one is shown,
// and the next only after Java reports the dismissal of the current one. Any thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Kiv {

class Alert {
  public:
    using Callback = std::function<void()>;

    // One request; copied into the queue whole, callbacks included.
    struct Info {
        std::string title;
        std::string message;
        // 0 to 4 buttons in the order given; a callback may be empty.
        std::vector<std::pair<std::string, Callback>> buttons;
    };

    // Queue a copy of the request and show it if nothing is showing. A callback runs on the thread
    // that reports the dismissal, with the alert lock released. Throws Kiv::Exception when Java's
    // ShowAlert is missing (the request then stays queued).
    static void Show(std::string title, std::string message);
    static void Show(std::string title, std::string message, std::string text1, Callback callback1);
    static void Show(std::string title, std::string message, std::string text1, Callback callback1,
                     std::string text2, Callback callback2);
    static void Show(std::string title, std::string message, std::string text1, Callback callback1,
                     std::string text2, Callback callback2, std::string text3, Callback callback3);
    static void Show(std::string title, std::string message, std::string text1, Callback callback1,
                     std::string text2, Callback callback2, std::string text3, Callback callback3,
                     std::string text4, Callback callback4);
};

// Java's method name and its signatures by button count (0 to 4).
extern const char* const methodName;
extern const char* const methodCode[5];

}  // namespace Kiv

namespace Vop {

// The alerts for the rest of the native code: each forwards to the matching Kiv::Alert::Show.
void ShowAlert(std::string title, std::string message);
void ShowAlert(std::string title, std::string message, std::string text1, Kiv::Alert::Callback callback1);
void ShowAlert(std::string title, std::string message, std::string text1, Kiv::Alert::Callback callback1,
               std::string text2, Kiv::Alert::Callback callback2);
void ShowAlert(std::string title, std::string message, std::string text1, Kiv::Alert::Callback callback1,
               std::string text2, Kiv::Alert::Callback callback2, std::string text3,
               Kiv::Alert::Callback callback3);
void ShowAlert(std::string title, std::string message, std::string text1, Kiv::Alert::Callback callback1,
               std::string text2, Kiv::Alert::Callback callback2, std::string text3,
               Kiv::Alert::Callback callback3, std::string text4, Kiv::Alert::Callback callback4);

}  // namespace Vop
