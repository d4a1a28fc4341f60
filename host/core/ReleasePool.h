// The host's release pool behind Ref::autorelease(). Host only: on a device the engine's own pool
// does this. Implemented in Ref.cpp. Main thread only.
#pragma once

namespace host {

class Ref;

// Drops the references handed over by autorelease(). The frame loop calls Drain() at the end of
// every frame; tests may call it to settle objects without running a frame.
class ReleasePool {
  public:
    static void Add(Ref* object);
    static void Drain();
};

}  // namespace host
