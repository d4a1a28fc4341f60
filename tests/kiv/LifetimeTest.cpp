// The reset is what the resource catalogue's test reset relies on to drop a catalogue response
// that was asked for before it; nothing else exercises it.
#include <gtest/gtest.h>

#include <memory>

#include "kiv/Lifetime.h"

namespace {

TEST(Lifetime, ResetAndDestructionMakeEarlierTokensStale) {
    EXPECT_FALSE(Kiv::Lifetime::Token().alive());

    auto lifetime = std::make_unique<Kiv::Lifetime>();
    Kiv::Lifetime::Token first = lifetime->token();
    Kiv::Lifetime::Token copy = first;
    EXPECT_TRUE(first.alive());

    lifetime->reset();
    EXPECT_FALSE(first.alive());
    EXPECT_FALSE(copy.alive());
    Kiv::Lifetime::Token second = lifetime->token();
    EXPECT_TRUE(second.alive());

    lifetime->reset();
    EXPECT_FALSE(second.alive());
    Kiv::Lifetime::Token third = lifetime->token();

    lifetime.reset();
    EXPECT_FALSE(third.alive());
}

}  // namespace
