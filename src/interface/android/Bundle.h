// Device services through the Java side, the package id and the back key, and the process-wide
// pseudo-random generator.
#pragma once

#include <jni.h>

#include <functional>
#include <string>

#include "kiv/RandomNG.h"

namespace Vop {

// Main thread. The device identifier, asked from Java once per process ("" when Java has none).
// Throws Kiv::Exception when Java's GetDeviceID is missing; the next call asks again.
std::string GetDeviceID();
// Main thread. Puts the text on the clipboard. Throws Kiv::Exception when the method is missing.
void CopyPasteBoard(const std::string& text);
// Main thread. Asks Java to end the app; a missing method is only logged.
void ExitGame();
// Any thread. The package id Java reported with init ("" before).
std::string GetPackageID();
// Any thread. Replaces the back-key action; an empty one clears it. The action runs on the Java
// thread that reports the back key.
void SetOnBackAction(std::function<bool()> action);
// The process-wide generator, seeded from the clock on first use. Not locked: callers on several
// threads serialise their calls.
Kiv::RandomNG<Kiv::_RandomLFSR, 4294967295u>& GetRandom();

}  // namespace Vop

// Java's entries of voplib.MainStatic (any Java thread): the package id (null keeps the earlier
// one), and the back key (the action's answer, false without one).
extern "C" JNIEXPORT void JNICALL Java_voplib_MainStatic_init(JNIEnv* env, jclass cls,
                                                              jstring packageId) noexcept;
extern "C" JNIEXPORT jboolean JNICALL Java_voplib_MainStatic_onBack(JNIEnv* env, jclass cls) noexcept;
