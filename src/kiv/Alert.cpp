/*
 * Gives Vop callers free functions for alerts with zero to four buttons, and holds the JNI name
 * and signatures used to show them. Each ShowAlert overload moves its arguments into the matching
 * Alert::Show, which queues the alert; the button count later picks the signature.
 */
#include "kiv/Alert.h"

// The bodies of Alert::Show queue the request on the Java side: they live with the JNI code in
// interface/android/Alert.cpp.

namespace Kiv {

// Shared with the JNI code, so it needs an extern declaration: a namespace-scope const is
// otherwise local to its file.
const char* const methodName = "ShowAlert";
// Indexed by button count n; entry n takes 2 + n strings (title, message, button texts), so two
// buttons use entry 2 with four strings. The last entry is two adjacent literals joined into one.
const char* const methodCode[5] = {
    "(Ljava/lang/String;Ljava/lang/String;)V",
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
    ("(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
     "Ljava/lang/String;)V"),
};

}  // namespace Kiv

namespace Vop {

using Kiv::Alert;

// With no buttons, no dismissal index matches a callback; the dismissal only lets the next alert
// show.
void ShowAlert(std::string title, std::string message) {
    Alert::Show(std::move(title), std::move(message));
}

// The callback runs on the thread where Java reports index 0.
void ShowAlert(std::string title, std::string message, std::string text1, Alert::Callback callback1) {
    Alert::Show(std::move(title), std::move(message), std::move(text1), std::move(callback1));
}

void ShowAlert(std::string title, std::string message, std::string text1, Alert::Callback callback1,
               std::string text2, Alert::Callback callback2) {
    Alert::Show(std::move(title), std::move(message), std::move(text1), std::move(callback1),
                std::move(text2), std::move(callback2));
}

void ShowAlert(std::string title, std::string message, std::string text1, Alert::Callback callback1,
               std::string text2, Alert::Callback callback2, std::string text3, Alert::Callback callback3) {
    Alert::Show(std::move(title), std::move(message), std::move(text1), std::move(callback1),
                std::move(text2), std::move(callback2), std::move(text3), std::move(callback3));
}

// Four is the limit: a fifth button would need another signature and a larger argument array in
// the JNI code.
void ShowAlert(std::string title, std::string message, std::string text1, Alert::Callback callback1,
               std::string text2, Alert::Callback callback2, std::string text3, Alert::Callback callback3,
               std::string text4, Alert::Callback callback4) {
    Alert::Show(std::move(title), std::move(message), std::move(text1), std::move(callback1),
                std::move(text2), std::move(callback2), std::move(text3), std::move(callback3),
                std::move(text4), std::move(callback4));
}

}  // namespace Vop
