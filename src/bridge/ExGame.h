// The game runner and the application interface. Main thread only.
#pragma once

#include <string>
#include <vector>

class ExInterface;

class ExGame {
  public:
    // The one runner, never null; usable during static initialisation.
    static ExGame* Get();
    virtual void setInterface(ExInterface* interface) = 0;
    virtual ExInterface* getInterface() const = 0;
    // Builds a fresh start scene (splash, loading page, start sequence).
    virtual void run() = 0;
};

class ExGameR : public ExGame {
  public:
    constexpr ExGameR() = default;
    void setInterface(ExInterface* interface) override { interface_ = interface; }
    ExInterface* getInterface() const override { return interface_; }
    void run() override;

  private:
    ExInterface* interface_ = nullptr;  // not owned
};

// Receives script calls whose key has no handler.
class ExInterface {
  public:
    virtual ~ExInterface() = default;
    // Logs the fields and replies "OK".
    virtual std::string onLuaCall(const std::vector<std::string>& fields);
};

// The application's interface: raises "@O","callback" in the scripts, replies "DEFAULT".
class MyInterface : public ExInterface {
  public:
    std::string onLuaCall(const std::vector<std::string>& fields) override;
};
