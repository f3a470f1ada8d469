// Names between UTF-8 (inside the programs) and UTF-16 (at Windows' calls):
// every script and the characters beyond the first 65536 survive the trip
// both ways, a text that is not what it claims to be is refused (or, where
// the text goes on regardless, marked with U+FFFD), and the arguments and
// environment variables arrive as UTF-8.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unicode.h"

namespace {

using qv::platform::Utf8FromWide;
using qv::platform::Utf8FromWideLossy;
using qv::platform::WideFromUtf8;
using qv::platform::WideFromUtf8Lossy;

struct Spelling {
    const char* name;
    std::string utf8;
    std::wstring wide;
};

void PrintTo(const Spelling& s, std::ostream* os) {
    *os << s.name;
}

class BothWays : public ::testing::TestWithParam<Spelling> {};

TEST_P(BothWays, ConvertsExactly) {
    const Spelling& s = GetParam();
    ASSERT_EQ(WideFromUtf8(s.utf8), s.wide);
    ASSERT_EQ(Utf8FromWide(s.wide), s.utf8);
    EXPECT_EQ(WideFromUtf8Lossy(s.utf8), s.wide);
    EXPECT_EQ(Utf8FromWideLossy(s.wide), s.utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Names, BothWays,
    ::testing::Values(
        Spelling{"Empty", "", L""},
        Spelling{"Ascii", "C:\\designs\\top.rbf", L"C:\\designs\\top.rbf"},
        Spelling{
            "CyrillicChineseAccented",
            "Z:\\\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB\xD1\x8B\\\xE8\xAE\xBE\xE8\xAE\xA1\\d\xC3\xA9mo."
            "rbf",
            L"Z:\\\u0444\u0430\u0439\u043b\u044b\\\u8bbe\u8ba1\\d\u00e9mo.rbf"},
        // U+1F600, a surrogate pair in UTF-16.
        Spelling{"BeyondTheBasicPlane", "a\xF0\x9F\x98\x80.rbf", L"a\xD83D\xDE00.rbf"},
        // A NUL inside the text is kept: the size counts, not a terminator.
        Spelling{"InnerNul", std::string("a\0b", 3), std::wstring(L"a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

struct Broken {
    const char* name;
    std::string utf8;
};

class NotUtf8 : public ::testing::TestWithParam<Broken> {};

TEST_P(NotUtf8, IsRefusedOrMarked) {
    const std::string text = "d" + GetParam().utf8 + "mo";
    EXPECT_FALSE(WideFromUtf8(text).has_value());
    const std::wstring lossy = WideFromUtf8Lossy(text);
    EXPECT_EQ(lossy.front(), L'd');
    EXPECT_EQ(lossy.back(), L'o');
    EXPECT_NE(lossy.find(L'\uFFFD'), std::wstring::npos);
}

INSTANTIATE_TEST_SUITE_P(Names, NotUtf8,
                         ::testing::Values(Broken{"Latin1Byte", "\xE9"},
                                           Broken{"StrayContinuation", "\x80"},
                                           Broken{"Overlong", "\xC0\xAF"},
                                           Broken{"EncodedSurrogate", "\xED\xA0\x80"},
                                           Broken{"CutShort", "\xE8\xAE"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnpairedSurrogate, IsRefusedOrMarked) {
    for (const std::wstring& wide : {std::wstring(L"a\xD83D"
                                                  L"b"),
                                     std::wstring(L"a\xDE00"), std::wstring(L"\xD83D")}) {
        EXPECT_FALSE(Utf8FromWide(wide).has_value());
        EXPECT_NE(Utf8FromWideLossy(wide).find("\xEF\xBF\xBD"), std::string::npos);
    }
}

TEST(Arguments, ArriveAsUtf8InMainsShape) {
    const wchar_t* given[] = {L"quorvane-cli.exe", L"program", L"\u8bbe\u8ba1\\d\u00e9mo.rbf",
                              nullptr};
    qv::platform::Utf8ArgumentVector arguments(3, given);
    ASSERT_EQ(arguments.argc(), 3);
    EXPECT_STREQ(arguments.argv()[1], "program");
    EXPECT_STREQ(arguments.argv()[2], "\xE8\xAE\xBE\xE8\xAE\xA1\\d\xC3\xA9mo.rbf");
    EXPECT_EQ(arguments.argv()[3], nullptr);
}

TEST(Environment, ValuesOfAnyScriptAndLengthRoundTrip) {
    const char* name = "QUORVANE_UNICODE_TEST";
    // Longer than the first buffer the reading tries.
    std::string longValue;
    while (longValue.size() < 2000) longValue += "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB\xD1\x8B\\";
    for (const std::string& value :
         {std::string("Z:\\\xE8\xAE\xBE\xE8\xAE\xA1\\d\xC3\xA9mo.json"), longValue}) {
        ASSERT_TRUE(qv::platform::SetEnvironmentValue(name, value));
        EXPECT_EQ(qv::platform::EnvironmentValue(name), value);
        // Windows itself holds the UTF-16 spelling.
        wchar_t held[8192] = {};
        ASSERT_GT(GetEnvironmentVariableW(L"QUORVANE_UNICODE_TEST", held, 8192), 0u);
        EXPECT_EQ(std::wstring(held), WideFromUtf8Lossy(value));
    }
    EXPECT_FALSE(qv::platform::SetEnvironmentValue(name, "d\xE9mo"));
    SetEnvironmentVariableW(L"QUORVANE_UNICODE_TEST", nullptr);
    EXPECT_FALSE(qv::platform::EnvironmentValue(name).has_value());
    SetEnvironmentVariableW(L"QUORVANE_UNICODE_TEST", L"");
    // An empty value is set but empty (wine may not keep empty variables).
    const auto empty = qv::platform::EnvironmentValue(name);
    if (empty)
        EXPECT_EQ(*empty, "");
    SetEnvironmentVariableW(L"QUORVANE_UNICODE_TEST", nullptr);
}

}  // namespace
