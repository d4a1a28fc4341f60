// Scene nodes: a tree of reference-counted objects. Main thread only.
//
// A parent holds one reference to each child. A node is "running" while it is in the running
// scene; its timers and actions run only then (they are paused on exit and resumed on enter).
// cleanup() (done when a node is removed with cleanup, or its scene goes) cancels its timers,
// actions and touch listeners.
#pragma once

#include <string>
#include <vector>

#include "platform/core/Ref.h"
#include "platform/core/Scheduler.h"
#include "platform/scene/Geometry.h"

namespace host {

class Action;
class Scene;

class Node : public Ref {
  public:
    static Node* create();  // autoreleased
    Node();

    // Children in order of addition, kept stable by z order (lower first = drawn first).
    void addChild(Node* child, int zOrder = 0);
    void removeChild(Node* child, bool cleanup = true);
    void removeFromParent(bool cleanup = true);
    void removeAllChildren(bool cleanup = true);
    const std::vector<Node*>& children() const { return children_; }
    Node* parent() const { return parent_; }
    int zOrder() const { return zOrder_; }
    // The scene this node is in (itself for a scene), or null.
    Scene* scene();

    Vec2 position() const { return position_; }
    void setPosition(Vec2 p) { position_ = p; }
    void setPosition(float x, float y) { position_ = Vec2{x, y}; }
    // Fraction of the content size placed at position(); (0,0) for plain nodes, (0.5,0.5) for
    // sprites and labels.
    Vec2 anchorPoint() const { return anchor_; }
    void setAnchorPoint(Vec2 a) { anchor_ = a; }
    float scaleX() const { return scaleX_; }
    float scaleY() const { return scaleY_; }
    void setScale(float s) { scaleX_ = scaleY_ = s; }
    void setScale(float sx, float sy) { scaleX_ = sx, scaleY_ = sy; }
    Size contentSize() const { return contentSize_; }
    void setContentSize(Size s) { contentSize_ = s; }
    bool isVisible() const { return visible_; }
    void setVisible(bool v) { visible_ = v; }
    const std::string& name() const { return name_; }
    void setName(const std::string& n) { name_ = n; }

    bool isRunning() const { return running_; }
    // Called when the node (with its subtree) enters or leaves the running scene.
    virtual void onEnter();
    virtual void onExit();
    // Cancels timers, actions and touch listeners of this node and its subtree.
    virtual void cleanup();

    // Timers with this node as target (see Scheduler).
    void schedule(TimerCallback callback, float interval, const std::string& key);
    void schedule(TimerCallback callback, float interval, unsigned repeat, float delay,
                  const std::string& key);
    void scheduleOnce(TimerCallback callback, float delay, const std::string& key);
    void unschedule(const std::string& key);
    bool isScheduled(const std::string& key) const;

    // Runs an action on this node (the node keeps it until it is done or cancelled).
    void runAction(Action* action);
    void stopAllActions();

    // Kind of node, for checked conversions and the renderer ("Node", "Scene", "Layer", ...).
    virtual const char* typeName() const { return "Node"; }

  protected:
    ~Node() override;

  private:
    void detachChild(Node* child, bool cleanup);

    std::vector<Node*> children_;
    Node* parent_ = nullptr;
    int zOrder_ = 0;
    Vec2 position_;
    Vec2 anchor_;
    float scaleX_ = 1, scaleY_ = 1;
    Size contentSize_;
    bool visible_ = true;
    bool running_ = false;
    std::string name_;
};

class Scene : public Node {
  public:
    static Scene* create();
    const char* typeName() const override { return "Scene"; }
};

class Layer : public Node {
  public:
    static Layer* create();
    const char* typeName() const override { return "Layer"; }
};

}  // namespace host
