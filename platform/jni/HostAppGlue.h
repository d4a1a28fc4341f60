// Native side of the host's own Java app class exshell.host.HostApp. Host extras only: the class
// exists only on the host, so its natives live outside the core library and are registered
// with RegisterNatives by the JVM launcher instead of being found by their exported names.
#pragma once

#include <jni.h>

namespace host {

// Binds HostApp's natives, on the thread that owns `env`. False (with no exception pending) when
// the class is not on the class path, as with a class path that leaves the host's classes out.
bool RegisterHostAppNatives(JNIEnv* env);

}  // namespace host
