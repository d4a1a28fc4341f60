#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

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

// The fields of a message as they read when it is cut at its first `stop` byte (unless `stop` is
// the separator), split at each separator, and each part decoded byte by byte.
FieldList FieldsOneByOne(const std::string& message, char separator, char stop, size_t* used) {
    const size_t cut = stop == separator ? std::string::npos : message.find(stop);
    const std::string text = message.substr(0, cut);
    *used = text.size();
    FieldList fields(1);
    for (char c : text) {
        if (c == separator)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    for (auto& f : fields)
        f = DecodeByteByByte(f);
    return fields;
}

// Messages of two or three fields made of pieces that start or end each way of scanning a field:
// escapes and "+" (also split by a separator or a stop among an escape's digits), upper- and
// lower-case digits, non-digits, plain runs around the vector widths and the long-text search,
// a 4 KiB field, zero bytes. Strings kept from message to message must hold nothing of the last.
TEST(BridgeCodec, FieldsDecodeAsIfCutFirstThenDecoded) {
    const std::string plain = [] {
        std::string s;
        for (int i = 0; i < 5000; ++i)
            s += static_cast<char>('a' + i % 26);
        return s;
    }();
    std::vector<std::string> pieces = {"",   "+",    "%2C", "%2c",       "%4a%4A", "%zz", "%G1", "%",
                                       "%4", "%%41", "a+b", "@\xC3\xA9", "%40S",   "x%2", "%00", "+%2B+"};
    for (size_t length : {1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 129, 4096})
        pieces.push_back(plain.substr(0, length));
    pieces.push_back(plain.substr(0, 40) + "%2C" + plain.substr(0, 80) + "+");
    pieces.push_back(Kiv::URLEncoder::Encode<true>(plain.data(), 4096));
    const std::string tails[] = {"", std::string("\0", 1), std::string("\0,%4A", 4), std::string("4\0x", 3)};
    FieldList reused;
    for (const auto& [separator, stop] : {std::pair<char, char>{',', '\0'}, {',', ','}, {'&', '&'}}) {
        for (const std::string& a : pieces) {
            for (const std::string& b : pieces) {
                for (const std::string& tail : tails) {
                    const std::string message = a + separator + b + tail + (tail.empty() ? "" : "+end");
                    size_t used = 0;
                    const FieldList expected = FieldsOneByOne(message, separator, stop, &used);
                    ASSERT_EQ(Kiv::URLEncoder::DecodeFields(message.data(), message.size(), separator, stop,
                                                            &reused),
                              used)
                        << message.size() << " " << a.size() << " " << b.size();
                    ASSERT_EQ(reused, expected) << a.size() << " " << b.size() << " " << tail.size();
                }
            }
        }
    }
    // A third field after a long one, and a message that is only separators.
    const std::string three = plain.substr(0, 100) + "%2C," + plain.substr(0, 3) + ",%41+";
    EXPECT_EQ(Kiv::URLEncoder::DecodeFields(three.data(), three.size(), ',', '\0', &reused), three.size());
    EXPECT_EQ(reused, (FieldList{plain.substr(0, 100) + ",", "abc", "A "}));
    EXPECT_EQ(Kiv::URLEncoder::DecodeFields(",,", 2, ',', '\0', &reused), 2u);
    EXPECT_EQ(reused, (FieldList{"", "", ""}));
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
