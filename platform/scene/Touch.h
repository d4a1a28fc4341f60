// Touch events: one-by-one listeners registered with the event dispatcher. Main thread only.
#pragma once

#include <functional>
#include <vector>

#include "platform/core/Ref.h"
#include "platform/scene/Geometry.h"

namespace host {

class Node;

struct Touch {
    int id = 0;
    Vec2 location;  // design units
};

class TouchListener : public Ref {
  public:
    static TouchListener* create();  // autoreleased
    // A touch claimed (onBegan returned true) by a swallowing listener reaches no other listener.
    bool swallowTouches = false;
    std::function<bool(Touch&)> onBegan;
    std::function<void(Touch&)> onMoved;
    std::function<void(Touch&)> onEnded;
    std::function<void(Touch&)> onCancelled;
};

// Delivers touches to listeners. A listener registered with a node's scene-graph priority hears
// touches only while its node is running; nodes drawn later (on top) hear them first. A listener
// may remove itself (or others) during dispatch.
class EventDispatcher {
  public:
    static EventDispatcher& Get();
    void addListenerWithSceneGraphPriority(TouchListener* listener, Node* node);
    void removeListener(TouchListener* listener);
    void removeListenersFor(Node* node);
    size_t listenerCount() const;

    // Injected touches (host program, tests), in design units.
    void touchBegan(int id, Vec2 location);
    void touchMoved(int id, Vec2 location);
    void touchEnded(int id, Vec2 location);
    void touchCancelled(int id, Vec2 location);
    // A touch that begins and ends at one point.
    void tap(Vec2 location);

  private:
    EventDispatcher() = default;
};

}  // namespace host
