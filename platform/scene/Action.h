// Timed actions run on a node: delay, call and sequence. Main thread only. An action runs while
// its node is running; removing the node with cleanup cancels it.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/core/Ref.h"

namespace host {

class Node;

class Action : public Ref {
  public:
    // Called once when the action starts on its node.
    virtual void start(Node* target) { target_ = target; }
    // Advances by dt seconds; returns the time left over once the action is done (>= 0), or a
    // negative value while it still runs.
    virtual float step(float dt) = 0;
    Node* target() const { return target_; }
    // Stops the action for good (its node was cleaned up or went away); a cancelled action no
    // longer touches its node.
    virtual void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }

  protected:
    Node* target_ = nullptr;

  private:
    bool cancelled_ = false;
};

class Delay : public Action {
  public:
    static Delay* create(float seconds);
    void start(Node* target) override;
    float step(float dt) override;

  private:
    float duration_ = 0;
    float left_ = 0;
};

class Call : public Action {
  public:
    static Call* create(std::function<void()> fn);
    float step(float dt) override;

  private:
    std::function<void()> fn_;
};

// Runs its actions one after the other; time left over by one goes to the next in the same frame.
class Sequence : public Action {
  public:
    static Sequence* create(std::vector<Action*> actions);
    void start(Node* target) override;
    float step(float dt) override;
    void cancel() override;
    ~Sequence() override;

  private:
    std::vector<Action*> actions_;
    size_t current_ = 0;
};

// The frame loop's runner of all actions.
class ActionRunner {
  public:
    static ActionRunner& Get();
    void add(Action* action, Node* target);
    void removeAllFor(Node* target);
    size_t countFor(Node* target) const;
    void update(float dt);  // frame loop only

  private:
    ActionRunner() = default;
};

}  // namespace host
