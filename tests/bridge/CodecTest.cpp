/*
 * Pins down the text format of bridge messages and the URL encoding beneath it. A message is a
 * list of fields, each encoded on its own and joined with commas, so a comma inside a field cannot
 * be taken for a separator. Fixed examples cover the odd inputs, and random data checks that
 * decoding reverses encoding. The generators have fixed seeds, so a failing input comes up again
 * on the next run.
 */
#include <gtest/gtest.h>

#include <random>

#include "bridge/ExLuaC.h"
#include "kiv/URLEncoder.h"

namespace {

// The case of the hex digits is a template argument, so a runtime flag has to choose between two
// instantiations.
std::string Enc(const std::string& s, bool upper) {
    return upper ? Kiv::URLEncoder::Encode<true>(s.data(), s.size())
                 : Kiv::URLEncoder::Encode<false>(s.data(), s.size());
}
std::string Dec(const std::string& s) {
    auto v = Kiv::URLEncoder::Decode(s.data(), s.size());
    // Built from iterators and not from a C string, so that decoded zero bytes are kept.
    return std::string(v.begin(), v.end());
}

// A space becomes "+", and the characters * - . _ stay as they are, while "~" is escaped. The
// input with the zero byte needs its explicit length of 3, or it would end up empty.
TEST(UrlEncoder, EncodesAsSpecified) {
    struct Case {
        std::string in, upper, lower;
    } cases[] = {
        {"a b/c,d~\xC3\xA9", "a+b%2Fc%2Cd%7E%C3%A9", "a+b%2fc%2cd%7e%c3%a9"},
        {"x+y%z*-._", "x%2By%25z*-._", "x%2by%25z*-._"},
        {std::string("\x00\x0A\xFF", 3), "%00%0A%FF", "%00%0a%ff"},
        {"img/ui bg.png", "img%2Fui+bg.png", "img%2fui+bg.png"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Enc(c.in, true), c.upper);
        EXPECT_EQ(Enc(c.in, false), c.lower);
    }
}

// An escape cut off by the end of the input is dropped: "ab%4" gives "ab". The results for bad
// digits fit a value of -1 for each: "%zz" is -16 - 1 = -17, the byte EF, and "%G1" is -16 + 1 =
// -15, the byte F1.
TEST(UrlEncoder, DecodesAsSpecified) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"%4a%4A+x%", "JJ x"},
        {"ab%4", "ab"},
        {"%2b%2C", "+,"},
        {"%zz", "\xEF"},
        {"%G1", "\xF1"},
        {"@\xC3\xA9", "@\xC3\xA9"},
        {"%%41",
         "\xF4"
         "1"},  // the two characters after "%" are its digits, whatever they are
    };
    for (const auto& c : cases)
        EXPECT_EQ(Dec(c.in), c.out) << c.in;
}

TEST(UrlEncoder, RoundTripsRandomBytes) {
    std::mt19937 rng(7);
    for (int n = 0; n < 300; ++n) {
        std::string s(static_cast<size_t>(n), '\0');
        for (auto& ch : s)
            ch = static_cast<char>(rng());
        EXPECT_EQ(Dec(Enc(s, true)), s);
        EXPECT_EQ(Dec(Enc(s, false)), s);
    }
}

TEST(BridgeCodec, PacksAndUnpacks) {
    // The length of 5 keeps the zero byte and the "c" behind it in the payload.
    std::string payload("a,b\0c", 5);
    std::string packed = ExLuaC::packCLMsg({"@S", "recv", payload});
    EXPECT_EQ(packed, "%40S,recv,a%2Cb%00c");
    EXPECT_EQ(ExLuaC::unpackCLMsg(packed), (FieldList{"@S", "recv", payload}));
    EXPECT_EQ(ExLuaC::packCLMsg({"", "x"}), ",x");
    EXPECT_EQ(ExLuaC::unpackCLMsg(",x"), (FieldList{"", "x"}));
    EXPECT_EQ(ExLuaC::packCLMsg({}), "");
}

TEST(BridgeCodec, UnpackCases) {
    struct Case {
        std::string in;
        FieldList out;
    } cases[] = {
        {"@U,udid", {"@U", "udid"}}, {"a,,b,", {"a", "", "b", ""}}, {"", {""}},
        {",,", {"", "", ""}},        {"hello", {"hello"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExLuaC::unpackCLMsg(c.in), c.out) << c.in;
    // This variant separates at "&", so the comma remains part of the first field.
    EXPECT_EQ(ExLuaC::unpackMsgSuddenAddForIOS("a,b&c"), (FieldList{"a,b", "c"}));
}

TEST(BridgeCodec, RoundTripsRandomFieldLists) {
    std::mt19937 rng(11);
    for (int i = 0; i < 500; ++i) {
        // At least one field, because an empty list does not survive the round trip: it packs to
        // "", which unpacks to one empty field.
        FieldList fields(1 + rng() % 6);
        for (auto& f : fields) {
            f.resize(rng() % 20);
            for (auto& ch : f)
                ch = static_cast<char>(rng() % 4 == 0 ? ',' : rng());
        }
        EXPECT_EQ(ExLuaC::unpackCLMsg(ExLuaC::packCLMsg(fields)), fields);
    }
}

}  // namespace
