#include "kiv/Json.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "support/DeepJson.h"

namespace {

// Every text, whole and cut at its first NUL, gives what the recursive parser gives: the same
// verdict, error code and offset, and the same document.
TEST(ParseJson, AcceptsAndRefusesAsTheRecursiveParser) {
    const std::string texts[] = {
        "{}",
        " [1, -2.5e3, \"a\\u00e9\", true, false, null, {\"k\": [[]]}] ",
        "",
        " \n\t",
        "]",
        "  }",
        ",",
        ":1",
        "[1,]",
        "{\"a\" 1}",
        "{\"a\":1,}",
        "[1 2]",
        "{\"a\":1} x",
        "{} {}",
        "\"\\ud800\"",
        "nul",
        "1e",
        "[\"\\x\"]",
        "[\"open",
        std::string("{}\0x", 4),
        std::string("\0{}", 3),
        std::string("[1,\0]", 5),
        "\xff",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        for (bool toNul : {false, true}) {
            rapidjson::Document expected, got;
            if (toNul) {
                expected.Parse(text.c_str());
                Kiv::ParseJson(&got, text.c_str());
            } else {
                expected.Parse(text.c_str(), text.size());
                Kiv::ParseJson(&got, text.c_str(), text.size());
            }
            ASSERT_EQ(got.HasParseError(), expected.HasParseError()) << toNul;
            EXPECT_EQ(got.GetParseError(), expected.GetParseError()) << toNul;
            EXPECT_EQ(got.GetErrorOffset(), expected.GetErrorOffset()) << toNul;
            if (!expected.HasParseError()) {
                EXPECT_TRUE(got == expected) << toNul;
            }
        }
    }
}

// The depth is bounded by memory alone: a million levels are read, or refused where they break
// off, as any short text would be.
TEST(ParseJson, NestingAsDeepAsTheTextGoes) {
    for (const auto& deep : testing_support::DeepTexts("k", 1000000)) {
        SCOPED_TRACE(deep.what);
        rapidjson::Document doc;
        Kiv::ParseJson(&doc, deep.text.c_str(), deep.text.size());
        EXPECT_EQ(doc.HasParseError(), !deep.closed);
        if (!deep.closed) {
            EXPECT_EQ(doc.GetErrorOffset(), deep.text.size());
            continue;
        }
        EXPECT_EQ(doc.IsObject(), deep.isObject);
        size_t depth = 0;
        const rapidjson::Value* v = &doc;
        while (v->IsArray() ? !v->Empty() : v->IsObject()) {
            v = v->IsArray() ? &(*v)[0] : &v->MemberBegin()->value;
            ++depth;
        }
        EXPECT_EQ(depth, deep.isObject ? 1000000u : 999999u);
    }
}

}  // namespace
