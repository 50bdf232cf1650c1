/*
 * Runs Substitutor over short texts with in-memory lookups and checks the text it returns, the
 * order in which names are looked up, and the errors it ends with. One parameterized suite
 * compares replace() with a plain loop of single substitute() passes; the other reads
 * Substitutor::written() from inside a lookup to see how nested placeholders are named. The
 * remaining tests cover defaults, failing lookups, large input and the limits on nesting, rounds
 * and total work. Most engines hold a lambda that refers to a local recorder or list, so that
 * local is declared before the engine and outlives it.
 */
#include "core/lang/Substitutor.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace kelpforge::core::lang {
namespace {

// Knows a = 1, b = 2, ab2 = x, x = {{a}}, brace = "{", self = {{self}}, grow = a{{grow}},
// fails for c; records every lookup.
struct RecordingLookup {
    // Names in the order asked for, repeats included, so two runs can be compared lookup by
    // lookup.
    std::vector<std::string> calls;
    std::optional<std::string> operator()(const std::string& name) {
        // Recorded before anything can fail or miss, so the throwing name c and unknown names
        // appear in the list too.
        calls.push_back(name);
        static const std::map<std::string, std::string> values{
            {"a", "1"},     {"b", "2"},           {"ab2", "x"},          {"x", "{{a}}"},
            {"brace", "{"}, {"self", "{{self}}"}, {"grow", "a{{grow}}"}, {"esc", "\\{{a}}"}};
        // An exception is a different outcome from an absent value. The cases for missing names
        // therefore use c2, which is simply not in the map, and leave c to the failure test.
        if (name == "c") {
            throw util::InvalidStateError("c is broken");
        }
        auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
};

struct Case {
    std::string name;
    std::string text;
    std::string expected;
};

class SubstitutorCaseTest : public testing::TestWithParam<Case> {
protected:
    // The passes as plainly specified: one pass after another until one changes nothing.
    static std::string reference(const Substitutor& substitutor, std::string text) {
        // The loop has no bound of its own: a value that grows on each pass, such as grow, would
        // keep it running, so no Case may use one. A value equal to its own placeholder is fine,
        // because {{self}} gives back the same text and the first comparison ends the loop.
        while (true) {
            std::string next = substitutor.substitute(text, 0);
            if (next == text) {
                break;
            }
            text = next;
        }
        // Escapes are resolved only after the last pass. Dropping the backslash earlier would let
        // the next pass read the bare {{ as a placeholder: {{esc}} becomes \{{a}}, which has to
        // end as {{a}} and not as 1.
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            // compare() cuts the length at the end of the text, so a lone trailing backslash is
            // merely unequal and is copied as it is.
            if (text.compare(i, 3, "\\{{") == 0) {
                out += "{{";
                // Together with the loop's own ++i this skips the three characters matched: in
                // \{{a}} the match is at 0, and copying resumes at 3 with the a.
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }
};

TEST_P(SubstitutorCaseTest, GivesTheExpectedTextWithTheLookupsOfThePlainPasses) {
    // Each engine gets its own recorder, otherwise the lookups of the two runs would mix in one
    // list.
    RecordingLookup fast;
    RecordingLookup plain;
    Substitutor engine([&](const std::string& name) { return fast(name); });
    Substitutor plainEngine([&](const std::string& name) { return plain(name); });
    EXPECT_EQ(GetParam().expected, engine.replace(GetParam().text));
    EXPECT_EQ(GetParam().expected, reference(plainEngine, GetParam().text));
    // Equal text is not enough: the same names must be asked for in the same order and number. For
    // {{x}} that is x and then a, since the value of x is itself a placeholder.
    EXPECT_EQ(plain.calls, fast.calls);
}

// Some results are easier to see step by step. In {{brace}}{b}} the value { joins the following
// {b}} to form {{b}}, which gives 2. In {{a:-{{b}}}} the default becomes 2, but a has the value 1
// and wins. In {{c2:-d:-e}} only the first :- separates, so the default is d:-e. In the case with
// the escaped copy, the nested {{b}} is rewritten wherever that text stands, even behind the
// backslash, and the {{2}} left over has no value and gives null.
INSTANTIATE_TEST_SUITE_P(
    Placeholders, SubstitutorCaseTest,
    testing::Values(
        Case{"one", "v={{a}}", "v=1"}, Case{"two", "{{a}}{{b}}", "12"},
        Case{"default", "{{c2:-d}}", "d"}, Case{"emptyDefault", "{{c2:-}}", ""},
        Case{"defaultWithDelimiter", "{{c2:-d:-e}}", "d:-e"}, Case{"noValue", "{{c2}}", "null"},
        Case{"nested", "{{ab{{b}}}}", "x"}, Case{"valueScannedAgain", "{{x}}", "1"},
        Case{"nestedDefault", "{{a:-{{b}}}}", "1"},
        Case{"missingWithNestedDefault", "{{c2:-{{b}}}}", "2"}, Case{"escaped", "\\{{a}}", "{{a}}"},
        Case{"escapedThenOne", "\\{{a}} {{b}}", "{{a}} 2"},
        Case{"escapeInValue", "{{esc}}", "{{a}}"}, Case{"unclosed", "{{a", "{{a"},
        Case{"unopened", "a}}", "a}}"}, Case{"unclosedAfterOne", "{{a}} {{b", "1 {{b"},
        Case{"delimiterFirst", "{{:-z}}", "null"},
        Case{"valueEqualsItsPlaceholder", "<{{self}}>", "<{{self}}>"},
        Case{"valueOpensABrace", "{{brace}}{b}}", "2"},
        Case{"valueOpensABraceMidText", "x{{brace}}{a}}y", "x1y"},
        // A braced text inside a group keeps its closing brace (a ciphered value).
        Case{"braceOpensTheName", "{{{a}}}", "null"}, Case{"bracedDefault", "{{c2:-{x=}}}", "{x=}"},
        Case{"bracedDefaultAfterANestedOne", "{{c2:-{{b}},{x=}}}", "2,{x=}"},
        Case{"bracedDefaultWithoutItsClose", "{{c2:-{x=}}", "{x="},
        Case{"nestedRewritesEscapedCopy", "\\{{b}} {{{{b}}}}", "\\2 null"},
        Case{"manyInARow", "{{a}}-{{x}}-{{ab{{b}}}}-{{c2:-z}}", "1-1-x-z"}),
    [](const auto& info) { return info.param.name; });

TEST(SubstitutorTest, LookupFailureGivesTheDefaultOrLeavesReplace) {
    RecordingLookup lookup;
    Substitutor engine([&](const std::string& name) { return lookup(name); });
    // The default stands in for a lookup that throws, just as it does for a missing value.
    EXPECT_EQ("d", engine.replace("{{c:-d}}"));
    EXPECT_THROW(engine.replace("{{c}}"), util::InvalidStateError);
    // An absent text stays absent; it becomes neither an empty string nor the word null.
    EXPECT_EQ(std::nullopt, engine.replace(std::optional<std::string>()));
}

TEST(SubstitutorTest, TheTwoArgumentLookupSeesTheDefault) {
    std::vector<std::optional<std::string>> defaults;
    Substitutor engine([&](const std::string&, const std::optional<std::string>& defaultValue) {
        // The lookup finds nothing for either name, so the d in the result comes from the engine
        // applying the default itself. The lookup is told the default, with nullopt where the
        // placeholder has none.
        defaults.push_back(defaultValue);
        return std::optional<std::string>();
    });
    EXPECT_EQ("d null", engine.replace("{{a:-d}} {{b}}"));
    EXPECT_EQ((std::vector<std::optional<std::string>>{"d", std::nullopt}), defaults);
}

// What names a placeholder built from nested ones is its written text: a value looked up inside
// never becomes part of a name announced or logged.
struct WrittenCase {
    const char* label;
    const char* text;
    const char* result;
    // Each lookup: the name looked up, then its written name and default ("-" when not given).
    std::vector<std::vector<std::string>> lookups;
};

class SubstitutorWrittenTest : public testing::TestWithParam<WrittenCase> {};

TEST_P(SubstitutorWrittenTest, NamesNestedPlaceholdersByTheirOwnText) {
    std::vector<std::vector<std::string>> seen;
    Substitutor engine([&](const std::string& name, const std::optional<std::string>&) {
        // written() is null for a placeholder without nested parts, which gives a row of one
        // string; otherwise the row has three. A nested default is enough to set it, as for x,
        // whose own name is plain.
        const Substitutor::Written* written = Substitutor::written();
        seen.push_back(written == nullptr
                           ? std::vector<std::string>{name}
                           : std::vector<std::string>{name, written->name,
                                                      written->defaultValue.value_or("-")});
        // The values chain from the inside out. For the three-level case c gives C, then b:C gives
        // B, and a:B has no entry, so the whole text becomes null.
        static const std::map<std::string, std::string> values{
            {"db.token", "TOKEN"}, {"c", "C"}, {"b:C", "B"}, {"base64:TOKEN", "VE9LRU4="}};
        auto found = values.find(name);
        return found == values.end() ? std::optional<std::string>() : found->second;
    });
    EXPECT_EQ(engine.replace(GetParam().text), GetParam().result);
    EXPECT_EQ(seen, GetParam().lookups);
    // The written form exists only while a lookup runs; a pointer left behind would name the wrong
    // placeholder in later work on this thread.
    EXPECT_EQ(Substitutor::written(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubstitutorWrittenTest,
    testing::Values(
        WrittenCase{"FunctionOfAPlaceholder",
                    "data: {{base64:{{db.token}}}}",
                    "data: VE9LRU4=",
                    {{"db.token"}, {"base64:TOKEN", "base64:{{db.token}}", "-"}}},
        WrittenCase{"ThreeLevels",
                    "{{a:{{b:{{c}}}}}}",
                    "null",
                    {{"c"}, {"b:C", "b:{{c}}", "-"}, {"a:B", "a:{{b:{{c}}}}", "-"}}},
        WrittenCase{"DefaultOfAPlaceholder",
                    "{{x:-{{db.token}}}}",
                    "TOKEN",
                    {{"db.token"}, {"x", "x", "{{db.token}}"}}},
        WrittenCase{"PlainPlaceholdersBeside",
                    "{{c}}-{{base64:{{db.token}}}}-{{c}}",
                    "C-VE9LRU4=-C",
                    {{"c"}, {"db.token"}, {"base64:TOKEN", "base64:{{db.token}}", "-"}, {"c"}}}),
    [](const auto& info) { return std::string(info.param.label); });

// A large descriptor with thousands of placeholders: every pass copies the text, so this is
// where a work bound that grows too slowly with the text would refuse an ordinary input.
TEST(SubstitutorTest, ThousandsOfDistinctPlaceholdersInALargeTextAreAllSubstituted) {
    std::string text;
    std::string expected;
    const std::string padding(24, '.');
    for (int i = 0; i < 3000; ++i) {
        text += "k" + std::to_string(i) + padding + "={{k" + std::to_string(i) + "}}\n";
        expected += "k" + std::to_string(i) + padding + "=v" + std::to_string(i) + "\n";
    }
    // Swaps the leading k for a v, so k12 gives v12. Every name is distinct, so each of the 3000
    // lines needs a lookup of its own.
    Substitutor engine([](const std::string& name) { return "v" + name.substr(1); });
    EXPECT_EQ(expected, engine.replace(text));
}

// Short values that expand without end, in size (a nested group whose value repeats the group)
// or in passes (each value holds two more placeholders, below the nesting limit), stop with an
// error instead of exhausting memory or time.
TEST(SubstitutorTest, ValuesThatExpandWithoutEndStopAtTheWorkBudget) {
    // Putting this value in place of the inner {{b}} of {{{{b}}}} yields {{{{b}}}}{{{{b}}}}, two
    // copies of the starting group, so the text doubles each time.
    Substitutor doubling([](const std::string&) { return std::string("{{b}}}}{{{{b"); });
    // n0 gives two n1, each of those two n2, and so on down to the empty value at level 40. That
    // is about 2^40 placeholders within only 40 levels, which the default limit of 100 rounds
    // would let through.
    Substitutor fanOut([](const std::string& name) -> std::optional<std::string> {
        int level = std::stoi(name.substr(1));
        std::string next = "{{n" + std::to_string(level + 1) + "}}";
        return level == 40 ? std::string() : next + next;
    });
    for (const auto& [engine, text] : {std::pair{&doubling, "{{{{b}}}}"}, {&fanOut, "{{n0}}"}}) {
        try {
            engine->replace(text);
            FAIL() << "no error";
        } catch (const util::InvalidStateError& e) {
            // rfind with position 0 can match only at the start, so this checks the beginning of
            // the message and leaves the number after it open.
            EXPECT_EQ(0u, std::string(e.what()).rfind("Placeholders expand beyond ", 0))
                << e.what();
        }
    }
}

TEST(SubstitutorTest, AValueThatKeepsBringingItsPlaceholderBackIsAnErrorNamingTheText) {
    RecordingLookup lookup;
    Substitutor engine([&](const std::string& name) { return lookup(name); });
    try {
        engine.replace(
            "name: {{grow}} and more text that goes on for quite a while, longer than shown");
        FAIL() << "no error";
    } catch (const util::InvalidStateError& e) {
        // The quoted text is the input as it was passed in, without the letters a that the rounds
        // have added, cut to its first 60 characters.
        EXPECT_EQ("Placeholders keep coming back after 100 rounds of substitution "
                  "(kelpforge.substitutor.max-iterations) in the text beginning with 'name: "
                  "{{grow}} and more text that goes on for quite a while,...'",
                  std::string(e.what()));
    }
    // Each distinct value bringing one more placeholder is fine below the limit.
    Substitutor chain([](const std::string& name) -> std::optional<std::string> {
        // Counts down from 50 to 0, which takes 51 different lookups and so stays under the limit
        // of 100.
        int n = std::stoi(name);
        return n == 0 ? std::string("end") : "{{" + std::to_string(n - 1) + "}}";
    });
    EXPECT_EQ("end", chain.replace("{{50}}"));
}

TEST(SubstitutorTest, ANestingLimitOfZeroLeavesNestedPlaceholdersAlone) {
    RecordingLookup lookup;
    Substitutor engine([&](const std::string& name) { return lookup(name); }, 0);
    // Zero is a setting of its own and is not replaced by the default of 100. It turns off nesting
    // only, so the plain {{a}} below is still substituted.
    EXPECT_EQ(0, engine.maxIterations());
    EXPECT_EQ("{{a{{b}}}}", engine.replace("{{a{{b}}}}"));
    EXPECT_EQ("1", engine.replace("{{a}}"));
}

TEST(SubstitutorTest, NestingLimitTextsReadLikeWholeNumbers) {
    struct Row {
        std::optional<std::string> text;
        int expected;
    };
    // A sign is kept, 0x, 0X and # mark hexadecimal, and a leading 0 marks octal, so 010 is 8.
    // Whatever cannot be read gives 100 instead of an error: 08 has a digit octal lacks, and
    // 99999999999 does not fit an int.
    for (const auto& row : std::vector<Row>{{std::nullopt, 100},
                                            {"7", 7},
                                            {"-3", -3},
                                            {"+4", 4},
                                            {"0x1A", 26},
                                            {"0X1a", 26},
                                            {"#10", 16},
                                            {"010", 8},
                                            {"0", 0},
                                            {"08", 100},
                                            {"ten", 100},
                                            {"", 100},
                                            {"99999999999", 100},
                                            {"--1", 100}}) {
        EXPECT_EQ(row.expected, Substitutor::parseMaxIterations(row.text))
            << row.text.value_or("absent");
    }
}

} // namespace
} // namespace kelpforge::core::lang
