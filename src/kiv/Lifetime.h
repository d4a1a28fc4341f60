// The one way to ignore a completion that arrives after its owner is gone: the owner keeps a
// Lifetime and hands each completion a Token, which reports false once the Lifetime is destroyed
// or reset. Owner's thread only: tokens are made, checked and made stale on the thread that owns
// the Lifetime (a check elsewhere could be outdated at once).
#pragma once

#include <memory>
#include <utility>

namespace Kiv {

class Lifetime {
  public:
    class Token {
      public:
        // A token of no Lifetime: never alive.
        Token() = default;
        // True while the Lifetime that made it exists and has not been reset since.
        bool alive() const { return !alive_.expired(); }

      private:
        friend class Lifetime;
        explicit Token(std::weak_ptr<const char> alive) : alive_(std::move(alive)) {}
        std::weak_ptr<const char> alive_;
    };

    Lifetime();
    ~Lifetime();
    // Not copyable: a copy would keep the tokens of the original alive.
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    Token token() const { return Token(alive_); }
    // Makes every token handed out so far stale; tokens made afterwards are alive.
    void reset();

  private:
    std::shared_ptr<const char> alive_;
};

}  // namespace Kiv
