/*
 * Pins down the text helpers by exact input and output: trimming, ASCII case rules, replacing, DNS
 * labels, escaping of control characters, and splitting with its inverse, joining. Each test
 * states one rule and adds the edge inputs where a simpler implementation would differ, such as
 * empty text, a match inside a replacement, or a control character at any offset. Splitting is
 * driven by a table of cases, the rest by direct calls.
 */
#include "core/util/Text.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::util::text {
namespace {

// trim also strips control bytes up to the space, but not DEL, so the \x7f at the end shields the
// blanks before it. trimWhitespace takes \v and \f but leaves other control bytes alone. trimStart
// and trimEnd work on one side, with the set of characters they are given.
TEST(TextTest, TrimVariantsDifferInWhatCountsAsBlank) {
    EXPECT_EQ(trim("\x01 \t a b \r\n\x7f"), "a b \r\n\x7f");
    EXPECT_EQ(trim(" \x1f "), "");
    EXPECT_EQ(trimWhitespace("\v\f a b \r\n"), "a b");
    EXPECT_EQ(trimWhitespace("\x01a\x01"), "\x01a\x01");
    EXPECT_EQ(trimStart(" \ta\t ", " \t"), "a\t ");
    EXPECT_EQ(trimEnd(" \ta\r\n", " \t\r\n"), " \ta");
    EXPECT_EQ(trimEnd("\r\n", "\r\n"), "");
    EXPECT_TRUE(isBlank(" \t\r\n"));
    EXPECT_TRUE(isBlank(""));
    EXPECT_FALSE(isBlank(" x "));
}

// The two bytes \xC3\x89 are a capital letter outside ASCII and must come through toLower
// unchanged. "Bear" is shorter than the prefix it is tested for, which must give false rather than
// read past its end.
TEST(TextTest, CaseRulesAreAsciiOnly) {
    EXPECT_EQ(toLower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
    EXPECT_EQ(toUpper("kelpforge_key.1"), "KELPFORGE_KEY.1");
    EXPECT_TRUE(equalsIgnoreCase("Authorization", "aUTHORIZATION"));
    EXPECT_FALSE(equalsIgnoreCase("Cookie", "Cookies"));
    EXPECT_TRUE(startsWithIgnoreCase("Bearer abc", "bearer "));
    EXPECT_FALSE(startsWithIgnoreCase("Bear", "bearer"));
}

// The search goes on behind the inserted text. Each of the three % in "a%b%%" is doubled once,
// giving six; searching the result again would never end, since the replacement contains what is
// searched for.
TEST(TextTest, ReplaceAllDoesNotSearchWhatItBroughtIn) {
    EXPECT_EQ(replaceAll("a%b%%", "%", "%%"), "a%%b%%%%");
    EXPECT_EQ(replaceAll("{{x}} {{", "{{", "{{ \"{{\" }}"), "{{ \"{{\" }}x}} {{ \"{{\" }}");
    EXPECT_EQ(replaceAll("none here", "%", "%%"), "none here");
    EXPECT_EQ(replaceAll("", "%", "%%"), "");
    EXPECT_TRUE(containsAny("user=s3cret;", {"x", "s3cret"}));
    EXPECT_FALSE(containsAny("user=s3cret;", {"S3CRET"}));
    EXPECT_FALSE(containsAny("anything", {}));
}

TEST(TextTest, DnsLabelsAreWhatKubernetesAcceptsAndLongOnesStayApart) {
    EXPECT_EQ(toDnsLabel("com.example:shop:1.0.0"), "com-example-shop-1-0-0");
    // A run of characters that a label can't hold becomes a single dash, and dashes at the ends
    // are dropped. Text with nothing usable yields an empty label, so a caller has to expect one.
    EXPECT_EQ(toDnsLabel("..My_App--\xC3\xA9:2.."), "my-app-2");
    EXPECT_EQ(toDnsLabel(":.-"), "");
    std::string exact(63, 'a');
    EXPECT_EQ(toDnsLabel(exact), exact) << "a label of 63 is kept whole";
    // This prefix is 66 characters long, so the version starts past the limit of 63 and a plain
    // cut would give both labels the same text. The first 55 characters stay readable, and the 8
    // left over must tell the versions apart.
    std::string group = "com.example.platform.observability:distributed-tracing-aggregator:";
    std::string first = toDnsLabel(group + "1.0.0");
    std::string second = toDnsLabel(group + "1.1.0");
    EXPECT_EQ(first.size(), 63u);
    EXPECT_NE(first, second) << "versions past the cut stay apart";
    EXPECT_EQ(first.substr(0, 55), "com-example-platform-observability-distributed-tracing-");
    EXPECT_EQ(first.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos);
    EXPECT_EQ(toDnsLabel(std::string(40, 'b') + "." + std::string(40, 'c'), 20).size(), 20u);
}

TEST(TextTest, EscapeControlsLeavesNoByteThatDrivesATerminal) {
    // ESC of a colour sequence, a return that rewrites the line, BEL, NUL, DEL and the C1 CSI.
    EXPECT_EQ(escapeControls(std::string("a\x1b[31mred\rb\a\0\x7f\xc2\x9b"
                                         "2J",
                                         18)),
              "a\\u001B[31mred\\u000Db\\u0007\\u0000\\u007F\\u009B2J");
    EXPECT_EQ(escapeControls("line\nnext\tcell"), "line\\u000Anext\tcell");
    // With the flag set a line feed is kept, while a carriage return is still escaped.
    EXPECT_EQ(escapeControls("line\nnext\r\n", true), "line\nnext\\u000D\n");
    // Letters of other scripts, and bytes that are not UTF-8, are not controls.
    EXPECT_EQ(escapeControls("\xc3\xa9\xc2\xa0\xe2\x80\xa8\xc2"),
              "\xc3\xa9\xc2\xa0\xe2\x80\xa8\xc2");
    std::string out = "kept ";
    appendEscapedControls(out, "x\x1b");
    EXPECT_EQ(out, "kept x\\u001B");
}

TEST(TextTest, EscapeControlsFindsAControlAtAnyOffsetOfALongText) {
    // Clean text is skipped a word at a time: no offset may be stepped over.
    for (size_t at = 0; at < 24; ++at) {
        for (std::string_view control : {"\x1b", "\x7f", "\xc2\x85", "\r"}) {
            std::string text(24, 'x');
            // Replaces one x, so the two-byte control makes the text 25 bytes long instead of 24.
            text.replace(at, 1, control);
            std::string escaped = escapeControls(text);
            EXPECT_EQ(escaped.find("\\u00"), at) << at << " " << escaped;
            // An escape is 6 characters, so both lengths end at 29: 24 - 1 + 6 for a one-byte
            // control and 25 - 2 + 6 for \xc2\x85.
            EXPECT_EQ(escaped.size(), text.size() - control.size() + 6) << escaped;
        }
    }
}

struct SplitCase {
    std::string name;
    std::string text;
    std::vector<std::string> pieces;
};

class TextSplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(TextSplitTest, DropsEmptyPiecesAtTheEndOnly) {
    EXPECT_EQ(split(GetParam().text, ','), GetParam().pieces);
    // Joining restores the text only if no empty piece was dropped from its end: "a,,b" comes back
    // whole, "a,b,," would come back as "a,b".
    if (!GetParam().pieces.empty() && !GetParam().text.empty() && GetParam().text.back() != ',') {
        EXPECT_EQ(join(GetParam().pieces, ","), GetParam().text);
    }
}

// Empty text gives one empty piece, while text of separators alone gives no piece at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextSplitTest,
    testing::Values(SplitCase{"empty", "", {""}}, SplitCase{"separatorsOnly", ",,", {}},
                    SplitCase{"one", "a", {"a"}}, SplitCase{"inner", "a,,b", {"a", "", "b"}},
                    SplitCase{"leading", ",a", {"", "a"}},
                    SplitCase{"trailing", "a,b,,", {"a", "b"}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

} // namespace
} // namespace kelpforge::core::util::text
