/*
 * Checks number-to-text conversion and back, formatted logging and the exception that logs itself.
 * Conversions are held against fixed texts or against what a std::istringstream reads. Log tests
 * write through Kiv::Log, host::LogWritePieces or a Kiv::Exception and compare what a
 * host::LogCapture received, so the capture has to exist before the first line is written. A
 * host::LogLine is priority, tag and text, with priority 2 for verbose, 5 for warnings and 6 for
 * errors.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/Exception.h"
#include "kiv/Log.h"
#include "kiv/ToString.h"
#include "platform/log/LogSink.h"
#include "simulator/log/LogCapture.h"

namespace {

// INT_MIN is the hard case: its absolute value does not fit an int, so negating it before taking
// digits would overflow.
TEST(ToString, IntAsAStreamWritesIt) {
    struct Case {
        int in;
        const char* out;
    } cases[] = {{0, "0"}, {100, "100"}, {-1, "-1"}, {INT_MIN, "-2147483648"}, {INT_MAX, "2147483647"}};
    for (const auto& c : cases)
        EXPECT_EQ(Kiv::ToString<int>(c.in), c.out);
}

// Trailing zeros are dropped and the exponent form starts beyond six digits: 100000 stays plain,
// while 1234567 is rounded to 1.23457e+06. Negative zero keeps its sign.
TEST(ToString, FloatWithSixSignificantDigits) {
    struct Case {
        float in;
        const char* out;
    } cases[] = {
        {0.0f, "0"},
        {1.0f, "1"},
        {0.5f, "0.5"},
        {1.0f / 3, "0.333333"},
        {2.0f / 3, "0.666667"},
        {0.1f, "0.1"},
        {100000.0f, "100000"},
        {1234567.0f, "1.23457e+06"},
        {0.00001f, "1e-05"},
        {-2.5f, "-2.5"},
        {-0.0f, "-0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Kiv::ToString<float>(c.in), c.out) << c.out;
}

// The commands' number fields used to be read by a stream; ReadInt must read them the same way.
TEST(ReadInt, ReadsAsAnInputStreamReadsAnInt) {
    // Leading blanks are skipped and reading stops at the first character that does not fit: "-3x"
    // gives -3 and "0x10" gives 0. Overflow sticks to the nearest limit, so "2147483648" gives
    // 2147483647; text without a number gives 0.
    const char* cases[] = {"42",
                           " \t\n7",
                           "+5",
                           "-3x",
                           "12 34",
                           "",
                           "abc",
                           "- 5",
                           "0x10",
                           "2147483647",
                           "2147483648",
                           "-2147483648",
                           "-2147483649",
                           "99999999999999999999",
                           "-99999999999999999999",
                           "007"};
    for (const char* c : cases) {
        // The start value matters: for an empty text the stream fails before it writes to the
        // variable.
        int streamed = 0;
        std::istringstream(c) >> streamed;
        EXPECT_EQ(Kiv::ReadInt(c), streamed) << "'" << c << "'";
    }
}

TEST(Log, WritesOneLineWithPriorityAndTag) {
    host::LogCapture capture;
    Kiv::Log::Verbose(KIV_TAG, "plain text");
    // Text without arguments is still a format, so a percent sign has to be doubled.
    Kiv::Log::Verbose(KIV_TAG, "100%% done");
    Kiv::Log::Error(KIV_TAG, "code %d %s", 7, "x");
    std::string longText(5000, 'a');
    Kiv::Log::Verbose(KIV_LUA_TAG, "%s", longText.c_str());
    auto lines = capture.lines();
    // The entries are indexed below, so a wrong count must stop the test here.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], (host::LogLine{2, "PXPXHH", "plain text"}));
    EXPECT_EQ(lines[1], (host::LogLine{2, "PXPXHH", "100% done"}));
    EXPECT_EQ(lines[2], (host::LogLine{6, "PXPXHH", "code 7 x"}));
    EXPECT_EQ(lines[3], (host::LogLine{2, "PXPXHH-lua", longText}));
}

// Lines of every length around the sizes where the formatting changes its buffer, one way or the
// other: each arrives once and whole, whichever way it was put together.
TEST(Log, LinesOfAnyLengthArriveWholeAndOnce) {
    host::LogCapture capture;
    std::vector<std::string> expected;
    // The three formats add 0, 4 and 6 characters: 1023 gives lines of 1023, 1027 and 1029. Short
    // lengths follow long ones, so remains of an earlier line would show.
    for (size_t length : {1023, 1024, 1025, 10, 4084, 4085, 4086, 4095, 4096, 4097, 70000, 5}) {
        // Neighbouring lengths get different letters: 1023 % 26 is 9, so 'j', and 1024 gives 'k'.
        const std::string text(length, static_cast<char>('a' + length % 26));
        Kiv::Log::Verbose(KIV_TAG, "%s", text.c_str());
        expected.push_back(text);
        Kiv::Log::Verbose(KIV_TAG, "<%s> %d", text.c_str(), 1);
        expected.push_back("<" + text + "> 1");
        Kiv::Log::Verbose(KIV_TAG, "arg: %s.", text.c_str());
        expected.push_back("arg: " + text + ".");
    }
    // volatile keeps the compiler from seeing the null and treating the call specially.
    const char* volatile none = nullptr;
    Kiv::Log::Verbose(KIV_TAG, "[%s]", none);
    expected.push_back("[(null)]");
    Kiv::Log::Verbose(KIV_TAG, "%s %%", "x");
    expected.push_back("x %");
    EXPECT_EQ(capture.texts(), expected);
}

// Receivers get a line given in pieces whole, as its text would be written at once.
TEST(Log, ALineInPiecesArrivesWhole) {
    host::LogCapture capture;
    const std::string text = std::string(5000, 'x') + ",rest";
    // The text goes on after the 5000 bytes, so the length must end the line, not the NUL.
    Kiv::Log::VerboseText(KIV_TAG, "arg: ", text.data(), 5000);
    // No prefix and no text still make one line, an empty one.
    Kiv::Log::VerboseText(KIV_LUA_TAG, "", "", 0);
    const char* words[] = {"a", "", "b", "c", "d", "e", "f", "g", "h", "i"};
    host::LogPiece pieces[10];
    for (size_t i = 0; i < 10; ++i)
        pieces[i] = {words[i], std::strlen(words[i])};
    host::LogWritePieces(host::kLogError, KIV_TAG, pieces, 10);
    // The count decides how much of the array is used: "a", "" and "b" make "ab".
    host::LogWritePieces(host::kLogWarn, KIV_TAG, pieces, 3);
    EXPECT_EQ(capture.lines(), (std::vector<host::LogLine>{{2, KIV_TAG, "arg: " + std::string(5000, 'x')},
                                                           {2, KIV_LUA_TAG, ""},
                                                           {6, KIV_TAG, "abcdefghi"},
                                                           {5, KIV_TAG, "ab"}}));
}

TEST(Exception, LogsWhenConstructedEvenIfNeverThrown) {
    host::LogCapture capture;
    // The log line is built from the file, line number and message; the code is not part of it.
    Kiv::Exception e("jni/cpp/kiv/kiv_socket", 42, "system error", 0);
    EXPECT_STREQ(e.what(), "system error");
    EXPECT_EQ(e.code(), 0);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (host::LogLine{6, "PXPXHH", "throw jni/cpp/kiv/kiv_socket 42 system error"}));
}

}  // namespace
