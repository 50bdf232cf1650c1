/*
 * Pins the exact text that the JSON classes produce and the exact messages they fail with.
 * Documents are parsed by JsonProvider, then passed to its two writers, to JsonPointer or to
 * JsonPatch, and the results are compared as compact dumps, so member order counts as well as
 * content. Error tests catch InvalidArgumentError and compare the whole message, and tables of
 * cases feed the parameterised ones. Sources are dumped or used again after an operation to show
 * that pointers and patches work on a copy.
 */
#include "core/json/JsonProvider.hpp"
#include "core/json/JsonBuilderFactory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelpforge::core::json {
namespace {

TEST(JsonProviderTest, PrettyLayoutHasOneEntryPerLineTwoBlanksAndNoBlankAfterTheColon) {
    JsonProvider provider;
    // Covers filled and empty containers, nested both in an object and in an array. In the raw
    // literal the backslash before the quote belongs to the JSON, so the value of "a" is t"q.
    auto value = provider.read(R"({"b":{"x":[1,{"y":null}],"e":{},"f":[]},"a":"t\"q"})");
    EXPECT_EQ("{\n"
              "  \"b\":{\n"
              "    \"x\":[\n"
              "      1,\n"
              "      {\n"
              "        \"y\":null\n"
              "      }\n"
              "    ],\n"
              "    \"e\":{},\n"
              "    \"f\":[]\n"
              "  },\n"
              "  \"a\":\"t\\\"q\"\n"
              "}",
              provider.writePretty(value));
    EXPECT_EQ(R"({"b":{"x":[1,{"y":null}],"e":{},"f":[]},"a":"t\"q"})", provider.write(value));
    // A scalar at the top level has no entries, so the pretty form adds neither line break nor
    // indentation.
    EXPECT_EQ("\"x\"", provider.writePretty(Json("x")));
}

TEST(JsonProviderTest, QuotesStringsWithTheShortEscapesAndLowerCaseUnicodeEscapes) {
    // The expected text is a raw literal, so its backslashes are output characters. Control
    // characters without a short escape become four lower-case hex digits, while the slash and the
    // two-byte é pass through unescaped.
    EXPECT_EQ(R"("a\"b\\c\b\f\n\r\t\u001f\u0001é/")",
              JsonProvider::quote("a\"b\\c\b\f\n\r\t\x1f\x01\xc3\xa9/"));
    JsonProvider provider;
    // The provider's writer must escape exactly as the static quote does, since callers may mix
    // text from both.
    EXPECT_EQ(JsonProvider::quote("\x1f\n\"é"), provider.write(Json("\x1f\n\"\xc3\xa9")));
}

TEST(JsonProviderTest, BothWritersReplaceBytesThatAreNotUtf8) {
    JsonProvider provider;
    // The byte ff can never occur in UTF-8, and c3 opens a two-byte sequence that the string ends
    // before completing. Each becomes U+FFFD, written ef bf bd, in keys as well as in values.
    Json value = Json::object({{"k\xff", "a\xc3"}});
    EXPECT_EQ("{\"k\xef\xbf\xbd\":\"a\xef\xbf\xbd\"}", provider.write(value));
    EXPECT_EQ("{\n  \"k\xef\xbf\xbd\":\"a\xef\xbf\xbd\"\n}", provider.writePretty(value));
}

TEST(JsonProviderTest, ReadErrorsGiveLineAndColumn) {
    JsonProvider provider;
    try {
        provider.read("{\n  \"a\": tru\n}");
        FAIL();
    } catch (const util::InvalidArgumentError& e) {
        // The column is that of the character that ended the bad token; the token itself may be
        // a secret of the document and is not quoted.
        EXPECT_EQ(std::string("Invalid JSON at line 2, column 11: syntax error while parsing "
                              "value - invalid literal; last read: '***'"),
                  e.what());
    }
    try {
        // A double ends near 1.8e308, so 1e400 is well-formed JSON that cannot be stored. This
        // message carries no line and column.
        provider.read("[1e400]");
        FAIL();
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_STREQ("Invalid JSON: number overflow parsing '***'", e.what());
    }
    // Nesting is bounded, so the recursive writers and readers of values cannot run out of stack.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Exactly 512 levels is still accepted, by the reader and by the writer.
    EXPECT_EQ(nested(512), provider.write(provider.read(nested(512))));
    try {
        provider.read("{\"a\": \"[[\",\n \"b\": " + nested(600) + "}");
        FAIL();
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_STREQ("Invalid JSON at line 2, column 518: nested deeper than 512 levels", e.what());
    }
    // Both texts are valid JSON, so it is the kind of the top-level value that gets refused.
    EXPECT_THROW(provider.readObject("[1]"), util::InvalidArgumentError);
    EXPECT_THROW(provider.readArray("{}"), util::InvalidArgumentError);
}

// One unreadable document with its complete expected message. The name becomes the suffix of the
// generated test's name, so it must be unique and made of letters, digits or underscores.
struct ExcerptCase {
    std::string name;
    std::string text;
    std::string message;
};

class JsonReadErrorTest : public testing::TestWithParam<ExcerptCase> {};

// Bad documents are often secrets (tokens, kubeconfigs, parameters): errors give the place and
// the reason, never the bytes read.
TEST_P(JsonReadErrorTest, NamesThePlaceButNotTheInput) {
    try {
        JsonProvider().read(GetParam().text);
        FAIL() << "no error";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_EQ(GetParam().message, e.what());
        // Checked apart from the message, so that an expected text edited to contain the input
        // would still fail here.
        EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos);
    }
}

// Columns count from 1. The unclosed string ends at column 17, so its error is at 18, one past the
// input. The bare word fails at its first letter, column 23, and the control characters at their
// own positions, 9 and 19. The apostrophe in "it's" matters because the masked excerpt is itself
// put between apostrophes: masking that stopped at the first one would let the rest through.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReadErrorTest,
    testing::Values(
        ExcerptCase{"unclosedString", R"({"token": "s3cr3t)",
                    "Invalid JSON at line 1, column 18: syntax error while parsing value - "
                    "invalid string: missing closing quote; last read: '***'"},
        ExcerptCase{"bareWord", R"([{"name":"a","string":s3cr3t}])",
                    "Invalid JSON at line 1, column 23: syntax error while parsing value - "
                    "invalid literal; last read: '***'"},
        ExcerptCase{"controlCharacterInKey", "{\"s3cr3t\x01\": 1}",
                    "Invalid JSON at line 1, column 9: syntax error while parsing object key - "
                    "invalid string: control character U+0001 (SOH) must be escaped to \\u0001; "
                    "last read: '***'; expected string literal"},
        ExcerptCase{"quoteInsideTheExcerpt", "{\"a\": \"it's s3cr3t\x02\"}",
                    "Invalid JSON at line 1, column 19: syntax error while parsing value - "
                    "invalid string: control character U+0002 (STX) must be escaped to \\u0002; "
                    "last read: '***'"},
        ExcerptCase{"unexpectedTokenHasNoExcerpt", R"({"a" 1})",
                    "Invalid JSON at line 1, column 6: syntax error while parsing object "
                    "separator - unexpected number literal; expected ':'"}),
    [](const auto& info) { return info.param.name; });

// The pointer is built token by token: it must be the one the library's own parser gives, and
// fail where that one fails.
TEST(JsonPointerTest, ReadsTextsAsTheLibraryDoes) {
    // The texts cover empty tokens, a trailing slash, array-like tokens, and both escapes next to
    // digits. For example, ~01 means the text ~1 and not a slash. The last four have a tilde that
    // is not followed by 0 or 1.
    for (const std::string text : {"", "/", "//", "/a", "/a/", "/a//b", "/0/-", "/~01", "/~10",
                                   "/a~0~1b/c", "/~", "/a~", "/~2", "/a/~x/b"}) {
        // Stays empty when the library refuses the text, which selects the branch that expects
        // JsonPointer to refuse it too.
        std::optional<Json::json_pointer> expected;
        try {
            expected = Json::json_pointer(text);
        } catch (const Json::exception&) {
        }
        if (expected) {
            EXPECT_EQ(JsonPointer(text).pointer(), *expected) << text;
        } else {
            // The braces are needed: with parentheses the statement would declare a new variable
            // called text instead of building a pointer from it.
            EXPECT_THROW(JsonPointer{text}, util::InvalidArgumentError) << text;
        }
    }
}

TEST(JsonPointerTest, ReadsAndRemovesWhatItDesignatesAndNamesThePointerOtherwise) {
    JsonProvider provider;
    auto doc = provider.read(R"({"a":{"b/c":[1,2,3],"m~n":true}})");
    // In a pointer ~1 stands for a slash and ~0 for a tilde, so this walks a, then b/c, then index
    // 1, which holds 2.
    EXPECT_EQ(Json(2), JsonPointer("/a/b~1c/1").get(doc));
    EXPECT_EQ(Json(true), JsonPointer("/a/m~0n").get(doc));
    // The empty pointer designates the document itself.
    EXPECT_EQ(doc, JsonPointer("").get(doc));
    // The removal gives back a changed copy: the next line starts from the same doc and still
    // finds the 2 in the array.
    EXPECT_EQ(R"({"a":{"b/c":[1,3],"m~n":true}})", JsonPointer("/a/b~1c/1").remove(doc).dump());
    EXPECT_EQ(R"({"a":{"b/c":[1,2,3]}})", JsonPointer("/a/m~0n").remove(doc).dump());
    // The tilde has to be escaped before the slash. In the other order the tilde of a fresh ~1
    // would be escaped again, giving ~01.
    EXPECT_EQ("a~1b~0", JsonPointer::escape("a/b~"));

    // Gives the error text of reading or removing, or "no error". The pointer is built inside the
    // try block, so syntax errors and failed lookups both come out as messages.
    auto message = [&](const std::string& pointer, bool remove) {
        try {
            // The casts to void give both branches of the conditional one type and discard the
            // results.
            remove ? (void)JsonPointer(pointer).remove(doc) : (void)JsonPointer(pointer).get(doc);
        } catch (const util::InvalidArgumentError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ("Invalid JSON Pointer 'a/b': it must be empty or start with '/'",
              message("a/b", false));
    EXPECT_EQ("Invalid JSON Pointer '/a~2': '~' must be followed by 0 or 1",
              message("/a~2", false));
    EXPECT_EQ("The JSON Pointer '/a/x' designates nothing in the document", message("/a/x", false));
    // The array has three elements, so index 9 is past its end. The message quotes the pointer in
    // its escaped form.
    EXPECT_EQ("The JSON Pointer '/a/b~1c/9' designates nothing in the document",
              message("/a/b~1c/9", true));
    // A token that is no array index is reported like an absent element.
    EXPECT_EQ("The JSON Pointer '/a/b~1c/x' designates nothing in the document",
              message("/a/b~1c/x", false));
    EXPECT_EQ("The JSON Pointer '' designates the whole document, which cannot be removed",
              message("", true));
}

TEST(JsonPatchTest, AppliesOperationsKeepingMemberOrderAndLeavesTheSourceAlone) {
    JsonProvider provider;
    auto doc = provider.read(R"({"a":1,"b":[1,2],"c":{"d":"x"}})");
    // Operations run in order, each on the result of the one before. Adding 5 at index 1 makes b
    // [1,5,2], and the path ending in "-" appends 7. The copy then puts the already replaced 9 at
    // /e, and the move takes it on to /c/f, where the final test finds it.
    JsonPatch patch(provider.read(R"([
        {"op":"replace","path":"/a","value":9},
        {"op":"add","path":"/b/1","value":5},
        {"op":"add","path":"/b/-","value":7},
        {"op":"remove","path":"/c/d"},
        {"op":"copy","from":"/a","path":"/e"},
        {"op":"move","from":"/e","path":"/c/f"},
        {"op":"test","path":"/c/f","value":9}])"));
    EXPECT_EQ(R"({"a":9,"b":[1,5,2,7],"c":{"f":9}})", patch.apply(doc).dump());
    EXPECT_EQ(R"({"a":1,"b":[1,2],"c":{"d":"x"}})", doc.dump());
}

// RFC 6902 compares objects as sets of members, at any depth, also inside arrays.
TEST(JsonPatchTest, TestComparesObjectsWhateverTheirMemberOrder) {
    JsonProvider provider;
    auto doc = provider.read(R"({"foo":{"foo":1,"bar":2},"list":[{"a":1,"b":[{"c":1,"d":2}]}]})");
    // Each expected value has the members in another order than the document: at the top of the
    // value, inside nested arrays, and for the whole document through the empty path.
    for (const char* passes : {
             R"([{"op":"test","path":"/foo","value":{"bar":2,"foo":1}}])",
             R"([{"op":"test","path":"/list","value":[{"b":[{"d":2,"c":1}],"a":1}]}])",
             R"([{"op":"test","path":"","value":{"list":[{"b":[{"d":2,"c":1}],"a":1}],)"
             R"("foo":{"bar":2,"foo":1}}}])",
         }) {
        EXPECT_NO_THROW(JsonPatch(provider.read(passes)).apply(doc)) << passes;
    }
    // Ignoring order must not loosen the rest. These fail on a member too few, a member too many,
    // the text "1" against the number 1, a member lacking deep inside an array, and a path that
    // does not exist.
    for (const char* fails : {
             R"([{"op":"test","path":"/foo","value":{"bar":2}}])",
             R"([{"op":"test","path":"/foo","value":{"bar":2,"foo":1,"baz":3}}])",
             R"([{"op":"test","path":"/foo","value":{"bar":2,"foo":"1"}}])",
             R"([{"op":"test","path":"/list","value":[{"b":[{"c":1}],"a":1}]}])",
             R"([{"op":"test","path":"/missing","value":{}}])",
         }) {
        EXPECT_THROW(JsonPatch(provider.read(fails)).apply(doc), util::InvalidArgumentError)
            << fails;
    }
}

// One patch that must fail on the document {"a":1}, with its complete message.
struct PatchErrorCase {
    std::string name;
    std::string operations;
    std::string message;
    // When true, the constructor itself must throw, and a patch that gets past it fails the test
    // before it is applied.
    bool atCreation;
};

class JsonPatchErrorTest : public testing::TestWithParam<PatchErrorCase> {};

TEST_P(JsonPatchErrorTest, NamesTheOperation) {
    JsonProvider provider;
    auto doc = provider.read(R"({"a":1})");
    const auto& c = GetParam();
    try {
        JsonPatch patch(provider.read(c.operations));
        ASSERT_FALSE(c.atCreation) << "accepted at creation";
        patch.apply(doc);
        FAIL() << "applied";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_EQ(c.message, e.what());
    }
}

// The first five are wrong in themselves, whatever the document, so the constructor finds them.
// The last three are well formed and fail only when applied. Operations are numbered from 0, so
// the bad second path is reported as operation 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonPatchErrorTest,
    testing::Values(
        PatchErrorCase{"notAnArray", R"({})",
                       "A JSON Patch must be an array of operations, got object", true},
        PatchErrorCase{"unknownOp", R"([{"op":"rename","path":"/a"}])",
                       "JSON Patch operation 0 ('rename' at '/a'): 'op' must be one of add, "
                       "remove, replace, move, copy, test, got \"rename\"",
                       true},
        PatchErrorCase{"badPath", R"([{"op":"remove","path":"/a"},{"op":"remove","path":"a"}])",
                       "JSON Patch operation 1 ('remove' at 'a'): Invalid JSON Pointer 'a': it "
                       "must be empty or start with '/'",
                       true},
        PatchErrorCase{"missingFrom", R"([{"op":"move","path":"/b"}])",
                       "JSON Patch operation 0 ('move' at '/b'): the member 'from' must be a "
                       "JSON Pointer text",
                       true},
        PatchErrorCase{"missingValue", R"([{"op":"add","path":"/b"}])",
                       "JSON Patch operation 0 ('add' at '/b'): the member 'value' is missing",
                       true},
        PatchErrorCase{"missingTarget", R"([{"op":"remove","path":"/x"}])",
                       "JSON Patch operation 0 ('remove' at '/x') failed: key 'x' not found",
                       false},
        PatchErrorCase{"failedTest", R"([{"op":"test","path":"/a","value":2}])",
                       "JSON Patch operation 0 ('test' at '/a') failed: unsuccessful: "
                       "{\"op\":\"test\",\"path\":\"/a\",\"value\":2}",
                       false},
        PatchErrorCase{"wholeDocument", R"([{"op":"remove","path":""}])",
                       "JSON Patch operation 0 ('remove' at ''): the whole document cannot be "
                       "removed",
                       false}),
    [](const auto& info) { return info.param.name; });

TEST(JsonPatchTest, DiffWalksMembersInSourceOrderThenAddsTheTargetsNewOnes) {
    JsonProvider provider;
    auto source = provider.read(R"({"k":1,"a/b":{"x":[1,2,3],"y":"s"},"gone":true})");
    auto target = provider.read(R"({"new":{"n":1},"a/b":{"y":"t","x":[1,9]},"k":1})");
    // The equal k gives no operation, although it moved to the end of the target. Array x differs
    // at index 1 and loses index 2, which comes before y because the source has x first. The slash
    // in the key a/b is escaped as ~1 in each path.
    EXPECT_EQ(R"([{"op":"replace","path":"/a~1b/x/1","value":9},)"
              R"({"op":"remove","path":"/a~1b/x/2"},)"
              R"({"op":"replace","path":"/a~1b/y","value":"t"},)"
              R"({"op":"remove","path":"/gone"},)"
              R"({"op":"add","path":"/new","value":{"n":1}}])",
              JsonPatch::diff(source, target).dump());
    EXPECT_EQ("[]", JsonPatch::diff(source, source).dump());
    // An appended element is addressed by its index, here 1, and not by "-".
    EXPECT_EQ(R"([{"op":"add","path":"/1","value":2}])",
              JsonPatch::diff(Json::array({1}), Json::array({1, 2})).dump());
}

TEST(JsonPatchTest, DiffOfShorterArraysAppliesBackToTheTarget) {
    JsonProvider provider;
    auto source = provider.read(R"({"a":[1,2,3,4],"b":[{"x":1},2]})");
    auto target = provider.read(R"({"a":[1],"b":[]})");
    Json patch = JsonPatch::diff(source, target);
    // Surplus elements go from the highest index down. Going up would shift the rest: once /a/1 is
    // removed from four elements, /a/3 no longer exists.
    EXPECT_EQ(R"([{"op":"remove","path":"/a/3"},{"op":"remove","path":"/a/2"},)"
              R"({"op":"remove","path":"/a/1"},{"op":"remove","path":"/b/1"},)"
              R"({"op":"remove","path":"/b/0"}])",
              patch.dump());
    EXPECT_EQ(target, JsonPatch(patch).apply(source));
}

TEST(JsonBuilderFactoryTest, BuildersKeepInsertionOrderAndReplaceInPlace) {
    JsonBuilderFactory factory;
    // The second "z" replaces the value 1 with 3 but keeps the first place.
    auto object = factory.createObjectBuilder().add("z", 1).add("a", 2).add("z", 3).build();
    EXPECT_EQ(R"({"z":3,"a":2})", object.dump());
    JsonProvider provider;
    auto from = factory.createObjectBuilder(provider.read(R"({"b":1,"a":2})")).add("c", 3).build();
    EXPECT_EQ(R"({"b":1,"a":2,"c":3})", from.dump());
    EXPECT_EQ("[1,\"x\"]", factory.createArrayBuilder().add(1).add("x").build().dump());
    // Only an object can seed an object builder, so an array is refused at once.
    EXPECT_THROW(factory.createObjectBuilder(Json::array()), util::InvalidArgumentError);
}

} // namespace
} // namespace kelpforge::core::json
