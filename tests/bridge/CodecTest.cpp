#include <gtest/gtest.h>

#include <random>

#include "bridge/ExLuaC.h"
#include "kiv/URLEncoder.h"

namespace {

std::string Enc(const std::string& s, bool upper) {
    return upper ? Kiv::URLEncoder::Encode<true>(s.data(), s.size())
                 : Kiv::URLEncoder::Encode<false>(s.data(), s.size());
}
std::string Dec(const std::string& s) {
    auto v = Kiv::URLEncoder::Decode(s.data(), s.size());
    return std::string(v.begin(), v.end());
}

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

// The decoding as it reads byte by byte: the oracle for the decoder, which takes plain text in
// blocks and short text through a buffer of its own.
std::string DecodeByteByByte(const std::string& in) {
    auto digit = [](char c) -> unsigned {
        if (c >= '0' && c <= '9')
            return static_cast<unsigned>(c - '0');
        if (c >= 'A' && c <= 'F')
            return static_cast<unsigned>(c - 'A' + 10);
        if (c >= 'a' && c <= 'f')
            return static_cast<unsigned>(c - 'a' + 10);
        return 255;
    };
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] != '%') {
            out += in[i];
        } else if (i + 2 < in.size()) {
            out += static_cast<char>((16 * digit(in[i + 1]) + digit(in[i + 2])) & 0xFF);
            i += 2;
        } else {
            break;
        }
    }
    return out;
}

TEST(UrlEncoder, DecodesEscapesAndPlusesAtEveryPositionOfShortAndLongTexts) {
    const char* marks[] = {"%4A", "%zz", "+", "%", "%4", "%%41"};
    std::string reused(1000, '#');  // a string that held a longer text keeps nothing of it
    for (size_t length : {0, 1, 7, 15, 16, 17, 31, 33, 250, 255, 256, 257, 300, 4100}) {
        std::string plain;
        for (size_t i = 0; i < length; ++i)
            plain += static_cast<char>('a' + i % 26);
        for (size_t at = 0; at <= length; at += (length > 40 && at > 20 && at + 20 < length) ? 97 : 1) {
            for (const char* mark : marks) {
                const std::string in = plain.substr(0, at) + mark + plain.substr(at);
                const std::string expected = DecodeByteByByte(in);
                ASSERT_EQ(Dec(in), expected) << length << " " << at << " " << mark;
                Kiv::URLEncoder::Decode(in.data(), in.size(), &reused);
                ASSERT_EQ(reused, expected) << length << " " << at << " " << mark;
            }
        }
    }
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
    EXPECT_EQ(ExLuaC::unpackMsgSuddenAddForIOS("a,b&c"), (FieldList{"a,b", "c"}));
}

TEST(BridgeCodec, RoundTripsRandomFieldLists) {
    std::mt19937 rng(11);
    for (int i = 0; i < 500; ++i) {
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
