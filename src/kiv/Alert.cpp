/*
 * Turns each alert request into an Info and hands it to QueueAlert, which copies it into the queue
 * and shows it when its turn comes. The overloads differ only in how many text and callback pairs
 * they append; the Vop functions pass their arguments on to them. The position of a pair in the
 * list is the index Java reports on dismissal, and the length of the list selects the Java
 * signature.
 */
#include "kiv/Alert.h"

#include "interface/android/Alert.h"

namespace Kiv {

const char* const methodName = "ShowAlert";
// Indexed by button count: entry n takes n + 2 strings, the title, the message and n button texts.
// An alert with two buttons uses entry 2, with four strings. The order must match the way
// ShowWithButtons fills its arguments.
const char* const methodCode[5] = {
    "(Ljava/lang/String;Ljava/lang/String;)V",
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
    ("(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
     "Ljava/lang/String;)V"),
};

// With no buttons, no reported index matches a callback; the dismissal just removes the alert and
// lets the next one show.
void Alert::Show(std::string title, std::string message) {
    Info info{std::move(title), std::move(message), {}};
    QueueAlert(info);
}

void Alert::Show(std::string title, std::string message, std::string text1, Callback callback1) {
    Info info{std::move(title), std::move(message), {}};
    // The first pair gets index 0, so callback1 runs when Java reports 0. An empty callback is
    // stored as well and skipped at dismissal.
    info.buttons.emplace_back(std::move(text1), std::move(callback1));
    QueueAlert(info);
}

void Alert::Show(std::string title, std::string message, std::string text1, Callback callback1,
                 std::string text2, Callback callback2) {
    Info info{std::move(title), std::move(message), {}};
    info.buttons.emplace_back(std::move(text1), std::move(callback1));
    // The order of the appends is the mapping: a reported index of 1 runs callback2. Swapping
    // these lines would swap both the buttons and their indexes.
    info.buttons.emplace_back(std::move(text2), std::move(callback2));
    QueueAlert(info);
}

void Alert::Show(std::string title, std::string message, std::string text1, Callback callback1,
                 std::string text2, Callback callback2, std::string text3, Callback callback3) {
    Info info{std::move(title), std::move(message), {}};
    info.buttons.emplace_back(std::move(text1), std::move(callback1));
    info.buttons.emplace_back(std::move(text2), std::move(callback2));
    info.buttons.emplace_back(std::move(text3), std::move(callback3));
    QueueAlert(info);
}

// Four buttons are the limit: methodCode ends at entry 4, and ShowWithButtons has room for six
// strings, 2 + 4. A fifth would need both enlarged, and a further case in CheckAlert.
void Alert::Show(std::string title, std::string message, std::string text1, Callback callback1,
                 std::string text2, Callback callback2, std::string text3, Callback callback3,
                 std::string text4, Callback callback4) {
    Info info{std::move(title), std::move(message), {}};
    info.buttons.emplace_back(std::move(text1), std::move(callback1));
    info.buttons.emplace_back(std::move(text2), std::move(callback2));
    info.buttons.emplace_back(std::move(text3), std::move(callback3));
    info.buttons.emplace_back(std::move(text4), std::move(callback4));
    QueueAlert(info);
}

}  // namespace Kiv

namespace Vop {

using Kiv::Alert;

// Arguments are taken by value and moved on at each step, so texts and callbacks are not copied
// again before QueueAlert.
void ShowAlert(std::string title, std::string message) {
    Alert::Show(std::move(title), std::move(message));
}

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

void ShowAlert(std::string title, std::string message, std::string text1, Alert::Callback callback1,
               std::string text2, Alert::Callback callback2, std::string text3, Alert::Callback callback3,
               std::string text4, Alert::Callback callback4) {
    Alert::Show(std::move(title), std::move(message), std::move(text1), std::move(callback1),
                std::move(text2), std::move(callback2), std::move(text3), std::move(callback3),
                std::move(text4), std::move(callback4));
}

}  // namespace Vop
