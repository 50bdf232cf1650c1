/*
 * Pins down how YAML text becomes JSON values: typing of scalars by YAML 1.1 rules, exact text of
 * quoted and block scalars, keys, aliases and merges, document boundaries, and the wording and
 * position of errors. Tables of cases feed parameterised tests that compare compact JSON or a
 * whole message. The error table is run twice, once on a new parser and once on a parser that has
 * read other text before, to show that no state is carried from one read to the next. The last
 * test bounds how far aliases may expand.
 */
#include "core/yaml/YamlParser.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::yaml {
namespace {

using json::Json;

struct TypingCase {
    std::string name;
    // Placed after "v: ", so an empty string stands for a member without a value, and the further
    // lines of a block scalar need their own indentation.
    std::string yaml; // the value of the member "v"
    std::string json; // the compact JSON of that value
};

class YamlTypingTest : public testing::TestWithParam<TypingCase> {};

TEST_P(YamlTypingTest, TypesTheValueLikeYaml11) {
    YamlParser parser;
    Json document = parser.load("v: " + GetParam().yaml + "\n");
    // The dump shows the type as well as the value: 12 is a number, "12" in quotes is text.
    EXPECT_EQ(GetParam().json, document["v"].dump()) << GetParam().yaml;
}

// Base 60 reads 190:20:30 as 190 * 3600 + 20 * 60 + 30 = 685230. A leading 0 means octal, so 010
// is 8, while 09 has a digit octal lacks and stays text. An integer too big for 64 bits becomes a
// float, and one too big for a float stays text, as do infinities and NaN, which JSON numbers
// can't express. Quoted and block scalars are text whatever they spell, unless a tag such as !!int
// or !!bool asks for a type.
INSTANTIATE_TEST_SUITE_P(
    Scalars, YamlTypingTest,
    testing::Values(
        TypingCase{"plainInteger", "1", "1"}, TypingCase{"yes", "yes", "true"},
        TypingCase{"capitalYes", "Yes", "true"}, TypingCase{"upperYes", "YES", "true"},
        TypingCase{"mixedCaseYesIsText", "yEs", R"("yEs")"},
        TypingCase{"quotedYes", "'yes'", R"("yes")"},
        // Escaped quotes in a row, which libfyaml misread (in a long scalar, with bytes it never
        // wrote).
        TypingCase{"singleQuotedEscapesInARow", "'v''''x'", R"("v''x")"},
        TypingCase{"singleQuotedEscapesFolded", "'a'''' \n  b\n\n  c '", R"("a'' b\nc ")"},
        TypingCase{"longSingleQuotedEscapes",
                   "'" + std::string(300, 'x') + "''''" + std::string(300, 'y') + "'",
                   '"' + std::string(300, 'x') + "''" + std::string(300, 'y') + '"'},
        TypingCase{"doubleQuotedInteger", R"("12")", R"("12")"}, TypingCase{"no", "no", "false"},
        TypingCase{"on", "On", "true"}, TypingCase{"off", "OFF", "false"},
        TypingCase{"trueWord", "True", "true"}, TypingCase{"falseWord", "FALSE", "false"},
        TypingCase{"y", "y", R"("y")"}, TypingCase{"n", "n", R"("n")"},
        TypingCase{"tilde", "~", "null"}, TypingCase{"null", "null", "null"},
        TypingCase{"capitalNull", "Null", "null"}, TypingCase{"upperNull", "NULL", "null"},
        TypingCase{"nothing", "", "null"}, TypingCase{"hex", "0x1F", "31"},
        TypingCase{"negativeHex", "-0x1f", "-31"}, TypingCase{"octal", "010", "8"},
        TypingCase{"binary", "0b1010", "10"}, TypingCase{"sexagesimal", "1:30", "90"},
        TypingCase{"longSexagesimal", "190:20:30", "685230"},
        TypingCase{"underscores", "1_000_000", "1000000"}, TypingCase{"signedInteger", "+12", "12"},
        TypingCase{"negativeInteger", "-12", "-12"}, TypingCase{"zero", "0", "0"},
        TypingCase{"leadingZeroNotOctal", "09", R"("09")"},
        TypingCase{"beyond64Bits", "123456789012345678901", "1.2345678901234568e+20"},
        TypingCase{"float", "1.5", "1.5"},
        TypingCase{"floatWithExponent", "6.8523015e+5", "685230.15"},
        TypingCase{"digitsWithExponent", "1e3", "1000.0"}, TypingCase{"dotThenDigits", ".5", "0.5"},
        TypingCase{"trailingDot", "1.", "1.0"}, TypingCase{"negativeFloat", "-2.5", "-2.5"},
        TypingCase{"sexagesimalFloat", "190:20:30.15", "685230.15"},
        TypingCase{"infinityStaysText", ".inf", R"(".inf")"},
        TypingCase{"negativeInfinityStaysText", "-.Inf", R"("-.Inf")"},
        TypingCase{"notANumberStaysText", ".NaN", R"(".NaN")"},
        TypingCase{"hugeFloatStaysText", "1e400", R"("1e400")"},
        TypingCase{"hugeIntegerStaysText", std::string(400, '9'),
                   '"' + std::string(400, '9') + '"'},
        TypingCase{"hugeHexStaysText", "0x" + std::string(300, 'f'),
                   "\"0x" + std::string(300, 'f') + '"'},
        TypingCase{"dateStaysText", "2001-12-14", R"("2001-12-14")"},
        TypingCase{"dateTimeStaysText", "2001-12-14t21:59:43.10-05:00",
                   R"("2001-12-14t21:59:43.10-05:00")"},
        TypingCase{"versionIsText", "1.2.3", R"("1.2.3")"},
        TypingCase{"signAloneIsText", "+", R"("+")"}, TypingCase{"dashWordIsText", "-x", R"("-x")"},
        TypingCase{"dotIsText", ".", R"(".")"},
        TypingCase{"blockLiteralIsText", "|\n  true\n", R"("true\n")"},
        TypingCase{"foldedIsText", ">-\n  12\n  13\n", R"("12 13")"},
        TypingCase{"strTag", "!!str 12", R"("12")"}, TypingCase{"intTag", "!!int \"0x10\"", "16"},
        TypingCase{"floatTagOnInteger", "!!float 3", "3.0"},
        TypingCase{"floatTagInfinity", "!!float .inf", R"(".inf")"},
        TypingCase{"floatTagCapitalInfinity", "!!float .Inf", R"(".Inf")"},
        TypingCase{"floatTagNegativeCapitalInfinity", "!!float -.Inf", R"("-.Inf")"},
        TypingCase{"floatTagPositiveUpperInfinity", "!!float +.INF", R"("+.INF")"},
        TypingCase{"floatTagNotANumber", "!!float .NaN", R"(".NaN")"},
        TypingCase{"floatTagUpperNotANumber", "!!float .NAN", R"(".NAN")"},
        TypingCase{"boolTag", "!!bool 'yes'", "true"},
        TypingCase{"nonSpecificTag", "! 12", R"("12")"},
        TypingCase{"applicationTag", "!Ref 12", R"("12")"},
        TypingCase{"flowSequence", "[1, 'a', yes, ~]", R"([1,"a",true,null])"}),
    [](const auto& info) { return info.param.name; });

// Block and quoted scalars whose length a parser may count wrong: the text is exactly what the
// input says, or the input is refused. Leading white space and line ends at the end are YAML.
struct ExactCase {
    std::string name;
    // A whole document here, not just a value, since indentation and line ends are what is tested.
    std::string yaml;
    std::string json; // the compact JSON of the text's one document, or the error
};

class YamlExactTextTest : public testing::TestWithParam<ExactCase> {};

// Result and refusal share one string, so a case can expect either and fails if it gets the other.
TEST_P(YamlExactTextTest, ReadsExactlyTheInputOrRefusesIt) {
    YamlParser parser;
    std::string got;
    try {
        got = parser.load(GetParam().yaml).dump();
    } catch (const util::InvalidArgumentError& e) {
        got = e.what();
    }
    // Cuts off the parser's remark about what it was reading, as in " (while parsing ...". Without
    // such a remark find returns npos and substr keeps the whole string.
    EXPECT_EQ(GetParam().json, got.substr(0, got.find(" (while"))) << got;
}

// Folding joins lines with a space but keeps the breaks around more deeply indented ones, so a, b
// and c stay on three lines in foldedMoreIndentedLines. The + indicator keeps all line ends at the
// end: "text" with two blank lines after it ends in three. A line of three spaces in a block
// indented by two leaves one space. Text with a NUL needs its length spelled out, or the string
// would stop there.
INSTANTIATE_TEST_SUITE_P(
    Scalars, YamlExactTextTest,
    testing::Values(
        // The block scalar is no deeper than its key, so its lines make a multi-line key.
        ExactCase{"foldedOverIndentedUnderASequence", "- f: >-\n  a\n    c\n    d: {}\n",
                  "Invalid YAML at line 4, column 6: could not find expected ':'"},
        ExactCase{"foldedMoreIndentedLines", "f: >\n a\n  b\n c\n\n  d\n e\n",
                  R"({"f":"a\n b\nc\n\n d\ne\n"})"},
        ExactCase{"foldedMultiByteTails", "f: >-\n  \u00e9t\u00e9\n    \u00e7a\n  \u00fc\n",
                  "{\"f\":\"\u00e9t\u00e9\\n  \u00e7a\\n\u00fc\"}"},
        ExactCase{"foldedWithNul", std::string("f: >\n  a\0b\n    c\n", 18),
                  "Invalid YAML at line 2, column 4: NUL is not allowed in YAML"},
        ExactCase{"keepChompingLiteral", "keep: |+\n  text\n\n\n", R"({"keep":"text\n\n\n"})"},
        ExactCase{"keepChompingMultiByte", "k: |+\n  \u20ac\u20ac\n  \n",
                  "{\"k\":\"\u20ac\u20ac\\n\\n\"}"},
        ExactCase{"keepChompingFolded", "k: >+\n  a\n   b\n\n", R"({"k":"a\n b\n\n"})"},
        ExactCase{"trailingLineOfSpaces", "k: |+\n  a\n   \n", R"({"k":"a\n \n"})"},
        ExactCase{"lineSeparatorInDoubleQuotes", "s: \"a\u2028b\"\n", "{\"s\":\"a\u2028b\"}"},
        ExactCase{"lineSeparatorInSingleQuotes", "s: 'a\u2028b'\n", "{\"s\":\"a\u2028b\"}"},
        ExactCase{"paragraphSeparatorBeforeABreak", "s: \"a\u2029\n  b\"\n",
                  "{\"s\":\"a\u2029\\nb\"}"},
        ExactCase{"escapesInDoubleQuotes", R"(s: "\u00e9\x41\t\"")", "{\"s\":\"\u00e9A\\t\\\"\"}"},
        ExactCase{"indentedTopLevelSequence", " - a\n - b\n", R"(["a","b"])"},
        ExactCase{"leadingBlankLines", "\n\n  a: 1\n", R"({"a":1})"}),
    [](const auto& info) { return info.param.name; });

// Only values are typed. A key stays as written, so yes is "yes" and not true, and 0x1F is not
// turned into 31.
TEST(YamlParserTest, MappingKeysAreTheirTextAsWrittenInDocumentOrder) {
    YamlParser parser;
    EXPECT_EQ(R"({"z":1,"1":2,"yes":3,"0x1F":4,"~":5,"a b":6})",
              parser.load("z: 1\n1: 2\nyes: 3\n0x1F: 4\n~: 5\n'a b': 6\n").dump());
}

TEST(YamlParserTest, ReadsJsonTextAsYaml) {
    YamlParser parser;
    EXPECT_EQ(R"({"a":1,"b":[true,null,1.5],"c":"x"})",
              parser.load(R"({"a":1,"b":[true,null,1.5],"c":"x"})").dump());
}

TEST(YamlParserTest, AppliesAnchorsAliasesAndMergeKeys) {
    YamlParser parser;
    // Each member after the first two reuses base or other in another way. A merge takes one
    // mapping or a list of them, given by alias or written in place.
    auto document = parser.load("base: &base {a: 1, b: 2}\n"
                                "other: &other {b: 3, c: 4}\n"
                                "alias: *base\n"
                                "own: {<<: *base, a: 9}\n"            // own keys win
                                "many: {<<: [*base, *other], d: 5}\n" // earlier sources win
                                "inline: {<<: {x: 1}, y: 2}\n"
                                "inlineList:\n  <<: [{x: 1}, {x: 2, z: 3}]\n");
    EXPECT_EQ(R"({"a":1,"b":2})", document["alias"].dump());
    EXPECT_EQ(R"({"a":9,"b":2})", document["own"].dump());
    // b is 2 from base, although other says 3, because base is listed first; c comes from other.
    // The merged members stand where the merge key stood, before d.
    EXPECT_EQ(R"({"a":1,"b":2,"c":4,"d":5})", document["many"].dump());
    EXPECT_EQ(R"({"x":1,"y":2})", document["inline"].dump());
    // x keeps the 1 of the first mapping, and the second only adds z.
    EXPECT_EQ(R"({"x":1,"z":3})", document["inlineList"].dump());
    EXPECT_EQ(R"({"<<":1})", parser.load("'<<': 1").dump()); // a quoted key is no merge
}

TEST(YamlParserTest, ReadsEveryDocumentAndDropsTheEmptyOnes) {
    YamlParser parser;
    // Five documents, two of them without content: the one between the two markers in a row and
    // the one after the last marker. The other three are returned.
    auto documents = parser.loadAll("a: 1\n---\n---\nb: 2\n---\n~\n---\n");
    ASSERT_EQ(3u, documents.size());
    EXPECT_EQ(R"({"a":1})", documents[0].dump());
    EXPECT_EQ(R"({"b":2})", documents[1].dump());
    EXPECT_TRUE(documents[2].is_null()); // "~" is content: an explicit null
    // No content gives an empty list here, not a list with a null.
    EXPECT_TRUE(parser.loadAll("").empty());
    EXPECT_TRUE(parser.loadAll("# only a comment\n").empty());
    // load wants at most one document with content. Empty ones around it are ignored, but a second
    // real one is an error, since returning the first alone would lose data silently.
    EXPECT_EQ(R"({"a":1})", parser.load("---\na: 1\n---\n").dump());
    EXPECT_THROW(parser.load("a: 1\n---\nb: 2\n"), SeveralDocumentsError);
}

struct ErrorCase {
    std::string name;
    std::string yaml;
    // The complete message, positions included. Lines and columns count from 1.
    std::string message;
};

class YamlErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(YamlErrorTest, FailsWithWhatAndWhere) {
    YamlParser parser;
    try {
        // loadAll rather than load, so that errors in a later document are reached and two
        // documents are not an error in themselves.
        parser.loadAll(GetParam().yaml);
        // Reached only if nothing was thrown; without it a text that is wrongly accepted would
        // pass the test.
        FAIL() << "no error";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_EQ(GetParam().message, e.what());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YamlErrorTest,
    testing::Values(
        ErrorCase{
            "syntax", "a: 1\nb: [1, 2\n",
            "Invalid YAML at line 3, column 1: did not find expected ',' or ']' (while parsing a "
            "flow sequence started at line 2, column 4)"},
        ErrorCase{"syntaxInSecondDocument", "a: 1\n---\nb: c: d\n",
                  "Invalid YAML at line 3, column 5: mapping values are not allowed in this "
                  "context"},
        ErrorCase{"duplicateKey", "a: 1\nb: 2\na: 3\n",
                  "Invalid YAML at line 3, column 1: duplicate key"},
        ErrorCase{"duplicateKeyQuotedOtherwise", "a: 1\n'a': 2\n",
                  "Invalid YAML at line 2, column 1: duplicate key"},
        ErrorCase{"unknownAlias", "a: *nowhere\n",
                  "Unknown YAML alias *nowhere at line 1, column 4"},
        // The parser is left in the middle of the text.
        ErrorCase{"unknownAliasBeforeAnotherDocument", "a: *nowhere\n---\nb: 1\n",
                  "Unknown YAML alias *nowhere at line 1, column 4"},
        ErrorCase{"tagHandleOfAnotherText", "a: !e!x 1\n",
                  "Invalid YAML at line 1, column 4: found undefined tag handle (while parsing a "
                  "node started at line 1, column 4)"},
        ErrorCase{"anchorOfAnotherText", "b: *x\n", "Unknown YAML alias *x at line 1, column 4"},
        ErrorCase{"recursiveAlias", "a: &x [1, *x]\n",
                  "Recursive YAML alias *x at line 1, column 11"},
        ErrorCase{"mergeOfAScalar", "a: {<<: 1}\n",
                  "The YAML merge key '<<' takes a mapping or a sequence of mappings, got a "
                  "number at line 1, column 9"},
        ErrorCase{"mergeOfAListOfScalars", "a: {<<: [1]}\n",
                  "The YAML merge key '<<' takes mappings only, got a number at line 1, column "
                  "10"},
        ErrorCase{"badIntTag", "a: !!int twelve\n",
                  "The value 'twelve' is not a valid !!int at line 1, column 4"},
        ErrorCase{"floatTagMixedCaseInfinity", "a: !!float .iNF\n",
                  "The value '.iNF' is not a valid !!float at line 1, column 4"},
        ErrorCase{"floatTagSignedNotANumber", "a: !!float -.nan\n",
                  "The value '-.nan' is not a valid !!float at line 1, column 4"},
        // Named by line and column (libyaml gives the byte's offset and no reason for NUL).
        ErrorCase{"notUtf8InADirective", "%\x9b\n",
                  "Invalid YAML at line 1, column 2: the text is not UTF-8"},
        ErrorCase{"notUtf8InAValue", "a: 1\nb: caf\xe9\n",
                  "Invalid YAML at line 2, column 7: the text is not UTF-8"},
        ErrorCase{"nulCharacter", std::string("a: 1\n>\0x\n", 9),
                  "Invalid YAML at line 2, column 2: NUL is not allowed in YAML"},
        ErrorCase{"complexKey", "? [a]\n: 1\n",
                  "A YAML mapping key must be a scalar, not a sequence, at line 1, column 3"},
        // Both recursed until the stack ran out, or stopped silently after the documents before.
        ErrorCase{"mergeOfItsOwnSequence", "s: &s [{<<: *s}]\n",
                  "Recursive YAML alias *s at line 1, column 13"},
        ErrorCase{"emptyKeyTwice", "a: 1\n---\n\"\": 1\n? \n",
                  "Invalid YAML at line 4, column 2: duplicate key"},
        // libyaml reads these directives as the content of the document before.
        ErrorCase{"directiveAfterAnUnendedDocument", "a: 1\n%YAML 1.1\n---\nb: 2\n",
                  "Invalid YAML at line 2, column 1: a directive must follow the end marker "
                  "'...' of the document before"},
        ErrorCase{"nestedTooDeep", std::string(513, '[') + std::string(513, ']'),
                  "The YAML text nests deeper than 512 levels at line 1, column 513"}),
    [](const auto& info) { return info.param.name; });

// What a text declared, and a failed read, leave nothing behind for the next text.
TEST_P(YamlErrorTest, LeavesNothingBehindForTheNextText) {
    // The same parser is used for all four reads of this test; a new one for each would hide state
    // that is left over.
    YamlParser parser;
    // Declares the tag handle !e! and the anchor x. The cases tagHandleOfAnotherText and
    // anchorOfAnotherText then use these names and must still fail, because a declaration holds
    // for its own text only. The application tag makes the 1 text.
    ASSERT_EQ(R"({"a":"1"})",
              parser.load("%TAG !e! tag:example.com,2000:\n---\na: &x !e!x 1\n").dump());
    try {
        parser.loadAll(GetParam().yaml);
        FAIL() << "no error";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_EQ(GetParam().message, e.what());
    }
    // A good text right after the failure: x can be declared anew, and both documents arrive
    // complete, with nothing of the failed text in front.
    auto documents = parser.loadAll("a: &x {n: 1}\nb: *x\n---\n- 'it''s'\n");
    ASSERT_EQ(2u, documents.size());
    EXPECT_EQ(R"({"a":{"n":1},"b":{"n":1}})", documents[0].dump());
    EXPECT_EQ(R"(["it's"])", documents[1].dump());
    try {
        parser.loadAll("c: 1\nd: [\n");
        FAIL() << "no error";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_STREQ("Invalid YAML at line 3, column 1: did not find expected node content (while "
                     "parsing a flow node started at line 3, column 1)",
                     e.what());
    }
}

// A short text can stand for a huge value, so the parser takes a limit on expanded nodes and has
// to stop at it before time or memory run out.
TEST(YamlParserTest, RefusesAliasesThatExpandBeyondTheLimit) {
    std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    // Each level lists the one before ten times. The level a has 10 scalars and b has 100, so i
    // would have 10 to the power of 9 from a text of nine lines.
    for (char level = 'b'; level <= 'i'; ++level) {
        std::string previous(1, static_cast<char>(level - 1));
        laughs += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 10; ++i) {
            // A comma goes before each alias but the first, which gives "[*a, *a, ...]".
            laughs += (i ? ", *" : "*") + previous;
        }
        laughs += "]\n";
    }
    // Far below what the two nested texts need and far above the small ones at the end.
    YamlParser parser(10'000);
    // FAIL returns from the lambda only, so a text that is wrongly accepted doesn't keep the later
    // checks from running.
    auto expectRefused = [&parser](const std::string& text) {
        try {
            parser.load(text);
            FAIL() << "no error";
        } catch (const util::InvalidArgumentError& e) {
            // Looks for the wording alone, since the place where the limit is hit depends on the
            // order of expansion.
            EXPECT_NE(std::string::npos, std::string(e.what()).find(
                                             "The YAML aliases expand to more than 10000 nodes"))
                << e.what();
        }
    };
    expectRefused(laughs);
    // Items merged through an alias count as well: each level merges the one before twice.
    std::string merges = "m0: &m0 [{k: v}]\n";
    // Each result is only a list of two {k: v} mappings, so the finished value stays small and its
    // size would not give the problem away. The work doubles with each level: m24 leads down to m0
    // along 2 to the power of 24 paths, over 16 million. That is why merged nodes have to be
    // counted too.
    for (int level = 1; level <= 24; ++level) {
        std::string previous = "*m" + std::to_string(level - 1);
        merges += "m" + std::to_string(level) + ": &m" + std::to_string(level) +
                  " [{<<: " + previous + "}, {<<: " + previous + "}]\n";
    }
    expectRefused(merges);
    // Below the limit the same aliases are expanded.
    EXPECT_EQ(R"({"m0":[{"k":"v"}],"m1":[{"k":"v"},{"k":"v"}]})",
              parser.load("m0: &m0 [{k: v}]\nm1: [{<<: *m0}, {<<: *m0}]\n").dump());
    // 100 scalars through ten aliases are within the limit, and the last copy is as complete as
    // the first. The parser has just refused two texts, so this also shows that the count starts
    // again for each read.
    EXPECT_EQ(10u, parser
                       .load("a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n"
                             "b: [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n")["b"][9]
                       .size());
}

} // namespace
} // namespace kelpforge::core::yaml
