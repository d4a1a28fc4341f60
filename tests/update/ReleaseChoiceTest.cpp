// The rollout member as a device reads it: only a whole member counts (anything else leaves the
// file as it is, as an older shell would), a device outside takes the previous file, and sides
// spread over the devices and stay put as the percentage rises.
#include <gtest/gtest.h>

#include <string>

#include "update/ContentFormat.h"
#include "update/ReleaseChoice.h"

namespace {

const char kPrevious[] = R"({"zip": "old.zip", "md5": "0123456789abcdef0123456789abcdef"})";

std::string Descriptor(const std::string& rollout) {
    return R"({"zip": "new.zip", "md5": "fedcba9876543210fedcba9876543210", "rollout": )" + rollout + "}";
}

std::string g_id;
std::string TheId() {
    return g_id;
}

TEST(ReleaseChoice, OnlyAWholeRolloutMemberIsHonoured) {
    const std::string previous = kPrevious;
    struct Case {
        std::string member;
        bool read;
    } cases[] = {
        {R"({"release": "r1", "percent": 10, "previous": )" + previous + "}", true},
        {R"({"release": "r1", "percent": 0, "previous": )" + previous + "}", true},
        {R"({"release": "r1", "percent": 100, "previous": )" + previous + "}", true},
        {R"({"release": "r1", "percent": 101, "previous": )" + previous + "}", false},
        {R"({"release": "r1", "percent": -1, "previous": )" + previous + "}", false},
        {R"({"release": "r1", "percent": 10.5, "previous": )" + previous + "}", false},
        {R"({"release": "r1", "percent": "10", "previous": )" + previous + "}", false},
        {R"({"release": "", "percent": 10, "previous": )" + previous + "}", false},
        {R"({"percent": 10, "previous": )" + previous + "}", false},
        {R"({"release": "r1", "percent": 10, "previous": "old.zip"})", false},
        {R"({"release": "r1", "percent": 10})", false},
        {R"("halt")", false},
    };
    // A device outside every percentage below 100 takes the previous file only when the member
    // counts.
    for (int i = 0; release_choice::SideOf(g_id, "r1") != 99; ++i)
        g_id = "device-" + std::to_string(i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        const std::string file = Descriptor(c.member);
        release_choice::Rollout r;
        EXPECT_EQ(release_choice::ReadRollout(file.data(), file.size(), &r), c.read);
        const std::string chosen = release_choice::Choose(file.data(), file.size(), "lua_config.json", TheId);
        const bool previousTaken = c.read && r.percent < 100;
        content_format::Descriptor d;
        content_format::DescriptorFault fault;
        ASSERT_TRUE(content_format::ReadDescriptor(chosen.data(), chosen.size(), &d, &fault, nullptr));
        EXPECT_EQ(d.zip, previousTaken ? "old.zip" : "new.zip");
    }
    // A file without the member is taken as it is, byte for byte.
    const std::string plain = kPrevious;
    EXPECT_EQ(release_choice::Choose(plain.data(), plain.size(), "lua_config.json", TheId), plain);
}

TEST(ReleaseChoice, SidesSpreadAndARaiseOnlyAddsDevices) {
    int below10 = 0, below50 = 0, differ = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = "device-" + std::to_string(i);
        const int side = release_choice::SideOf(id, "r1");
        ASSERT_GE(side, 0);
        ASSERT_LT(side, 100);
        EXPECT_EQ(side, release_choice::SideOf(id, "r1"));
        below10 += side < 10;
        below50 += side < 50;
        differ += side != release_choice::SideOf(id, "r2");
    }
    // MD5 is fixed, so these counts are too; they show the split is near its percentage.
    EXPECT_NEAR(below10, 200, 60);
    EXPECT_NEAR(below50, 1000, 100);
    // Another release draws again.
    EXPECT_GT(differ, 1900);
}

TEST(ReleaseChoice, WritingTheMemberKeepsTheRestOfTheFile) {
    const std::string plain = content_format::WriteDescriptor("new.zip", "fedcba9876543210fedcba9876543210");
    std::string with, without;
    ASSERT_TRUE(release_choice::WithRollout(plain, {"r1", 10, std::string(kPrevious)}, &with));
    ASSERT_TRUE(release_choice::WithoutRollout(with, &without));
    EXPECT_EQ(without, plain);
    std::string changed;
    ASSERT_TRUE(release_choice::WithRollout(with, {"r1", 0, std::string(kPrevious)}, &changed));
    release_choice::Rollout r;
    ASSERT_TRUE(release_choice::ReadRollout(changed.data(), changed.size(), &r));
    EXPECT_EQ(r.percent, 0);
    EXPECT_EQ(r.release, "r1");
    EXPECT_FALSE(release_choice::WithRollout("[1]", {"r1", 0, std::string(kPrevious)}, &changed));
}

}  // namespace
