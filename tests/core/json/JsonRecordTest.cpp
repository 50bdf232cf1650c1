/*
 * Defines two small records and sends them through Jsonb in both directions. Each record lists its
 * fields once in jsonFields, and that list drives writing, reading, equality, hash and text form,
 * so the tests compare what each of these makes of the same fields. JSON output is sorted by JSON
 * name, whereas hash and text form follow the order of the list. Binding errors are checked
 * against complete messages, and the last test covers the shared services of JsonProducer.
 */
#include "core/json/JsonProducer.hpp"
#include "core/json/Jsonb.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::json {
namespace {

// The unnamed namespace is closed right after this, because the specialisation that follows has to
// stand outside it.
enum class Mode { Fast, Safe };

} // namespace
} // namespace kelpforge::core::json

// Gives the texts for Mode's constants. It must come before Holder, whose field list needs it to
// read and write the mode.
template <>
struct kelpforge::core::configuration::EnumNames<kelpforge::core::json::Mode> {
    // Matching is exact, so "fast" is refused, and the error lists the names in this order.
    static constexpr std::pair<std::string_view, kelpforge::core::json::Mode> kNames[] = {
        {"Fast", kelpforge::core::json::Mode::Fast}, {"Safe", kelpforge::core::json::Mode::Safe}};
};

namespace kelpforge::core::json {
namespace {

// The light form: declared in the body, defined apart (as a record's .cpp does).
struct Endpoint {
    std::string server;
    // When empty, this is left out of the JSON, shown as null in the text form, and counted as 43
    // in the hash.
    std::optional<int32_t> port;
    bool secure = false;

    KELPFORGE_RECORD(Endpoint)
};

KELPFORGE_RECORD_DEFINE(Endpoint)

const RecordFields<Endpoint>& Endpoint::jsonFields() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // The name given here is the one seen in the text form and in binding errors, and reordering
    // the fields changes hash codes and text.
    static const RecordFields<Endpoint> fields{"Holder.Endpoint",
                                               {field("server", &Endpoint::server).required(),
                                                field("port", &Endpoint::port),
                                                field("secure", &Endpoint::secure)}};
    return fields;
}

// Members declared out of lexicographic order, with a JSON name unlike the member name.
struct Holder {
    std::optional<std::string> zone;
    std::vector<Endpoint> endpoints;
    std::map<std::string, std::string> labels;
    std::optional<std::string> token;
    Mode mode = Mode::Fast;
    // A default Json is a null value, not an absent one, so it is written as "extra":null where an
    // empty optional is left out.
    Json extra;
    std::optional<Endpoint> primary;

    static const RecordFields<Holder>& jsonFields() {
        // The token has two names: auth-token in JSON, and token in the text form, where masking
        // shows it as ***. Masking does not touch the JSON, which carries the real value.
        static const RecordFields<Holder> fields{
            "Holder",
            {field("zone", &Holder::zone), field("endpoints", &Holder::endpoints),
             field("labels", &Holder::labels),
             field("auth-token", &Holder::token, "token").masked(), field("mode", &Holder::mode),
             field("extra", &Holder::extra), field("primary", &Holder::primary)}};
        return fields;
    }
    KELPFORGE_JSON_RECORD(Holder)
};

TEST(JsonRecordTest, WritesMembersInLexicographicOrderOfTheirJsonNamesAndLeavesAbsentOnesOut) {
    Holder holder;
    holder.endpoints = {Endpoint{"a", 443, true}, Endpoint{"b", std::nullopt, false}};
    holder.labels = {{"z", "1"}, {"a", "2"}};
    holder.token = "secret";
    holder.mode = Mode::Safe;
    Jsonb jsonb;
    // The empty zone and primary do not appear. The sorting also applies inside each endpoint, so
    // port comes before server, although it is declared after it.
    EXPECT_EQ(R"({"auth-token":"secret","endpoints":[{"port":443,"secure":true,"server":"a"},)"
              R"({"secure":false,"server":"b"}],"extra":null,"labels":{"a":"2","z":"1"},)"
              R"("mode":"Safe"})",
              jsonb.toJson(holder));
}

TEST(JsonRecordTest, ReadsBackWhatItWritesAndIgnoresUnknownMembers) {
    Jsonb jsonb;
    // The token and the labels are not in the text, and reading still succeeds because only fields
    // marked as required must be present.
    auto holder = jsonb.fromJson<Holder>(
        R"({"unknown":1,"zone":"eu","primary":{"server":"p","port":1},"extra":{"b":1,"a":[2]},)"
        R"("endpoints":[],"mode":"Safe"})");
    EXPECT_EQ("eu", holder.zone);
    // Stops the test here if primary is empty, since the next line dereferences it.
    ASSERT_TRUE(holder.primary);
    EXPECT_EQ(1, holder.primary->port);
    EXPECT_EQ(R"({"b":1,"a":[2]})", holder.extra.dump()); // a JSON value keeps its order
    EXPECT_EQ(Mode::Safe, holder.mode);
    EXPECT_EQ(holder, jsonb.fromJson<Holder>(jsonb.toJson(holder)));
}

TEST(JsonRecordTest, EqualityHashAndTextFormFollowTheDeclaredFields) {
    Endpoint a{"a", std::nullopt, true};
    Endpoint same{"a", std::nullopt, true};
    Endpoint other{"a", 1, true};
    EXPECT_EQ(a, same);
    EXPECT_NE(a, other);
    // 1 * 59 + hash("a") = 156; * 59 + absent 43 = 9247; * 59 + true 79 = 545652.
    EXPECT_EQ(545652, a.hashCode());
    EXPECT_EQ(a.hashCode(), same.hashCode());
    EXPECT_EQ("Holder.Endpoint(server=a, port=null, secure=true)", a.toString());

    Holder holder;
    holder.token = "secret";
    holder.labels = {{"k", "v"}};
    holder.endpoints = {a};
    // The labels and endpoints use the text form's own notation, {k=v} and [..], and an absent
    // value is spelled null.
    EXPECT_EQ("Holder(zone=null, endpoints=[Holder.Endpoint(server=a, port=null, secure=true)], "
              "labels={k=v}, token=***, mode=Fast, extra=null, primary=null)",
              holder.toString());
}

// One text that cannot be bound to Holder, with its complete message.
struct BindingErrorCase {
    std::string name;
    std::string text;
    std::string message;
};

class JsonRecordBindingErrorTest : public testing::TestWithParam<BindingErrorCase> {};

TEST_P(JsonRecordBindingErrorTest, NamesWhatIsWrongAndWhere) {
    Jsonb jsonb;
    try {
        jsonb.fromJson<Holder>(GetParam().text);
        FAIL() << "no error";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_EQ(GetParam().message, e.what());
    }
}

// Paths start at the root '/', and array elements count from 0, so the second endpoint is
// /endpoints/1. A missing member is reported at the object that lacks it. The number 4294967296 is
// 2^32: it does not fit the 32-bit port and would become 0 if it were merely truncated.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRecordBindingErrorTest,
    testing::Values(
        BindingErrorCase{"notJson", "{",
                         "Invalid JSON at line 1, column 2: syntax error while "
                         "parsing object key - unexpected end of input; expected "
                         "string literal"},
        BindingErrorCase{"notAnObject", "[]",
                         "Cannot bind JSON at '/': expected an object for "
                         "Holder, got array"},
        BindingErrorCase{"wrongKind", R"({"zone":1})",
                         "Cannot bind JSON at '/zone': expected a string, got number"},
        BindingErrorCase{"nestedWrongKind",
                         R"({"endpoints":[{"server":"a"},{"server":"b","port":"x"}]})",
                         "Cannot bind JSON at '/endpoints/1/port': expected a number, got string"},
        BindingErrorCase{"requiredMissing", R"({"primary":{"port":1}})",
                         "Cannot bind JSON at '/primary': the member 'server' of Holder.Endpoint "
                         "is missing"},
        BindingErrorCase{
            "unknownConstant", R"({"mode":"fast"})",
            "Cannot bind JSON at '/mode': unknown value 'fast': use one of Fast, Safe"},
        BindingErrorCase{"fraction", R"({"primary":{"server":"a","port":1.5}})",
                         "Cannot bind JSON at '/primary/port': expected a whole number, got 1.5"},
        BindingErrorCase{"outOfRange", R"({"primary":{"server":"a","port":4294967296}})",
                         "Cannot bind JSON at '/primary/port': the number 4294967296 is out of "
                         "range"}),
    [](const auto& info) { return info.param.name; });

TEST(JsonRecordTest, BindsGenericValuesListsAndMapsToo) {
    Jsonb jsonb;
    EXPECT_EQ((std::vector<std::string>{"a", "b"}),
              jsonb.fromJson<std::vector<std::string>>(R"(["a","b"])"));
    // A plain Json value keeps its member order, as nothing sorts it by field name.
    EXPECT_EQ(R"({"b":1,"a":2})", jsonb.toJson(jsonb.fromJson<Json>(R"({"b":1,"a":2})")));
    EXPECT_EQ(R"([{"secure":false,"server":"x"}])",
              jsonb.toJson(std::vector<Endpoint>{Endpoint{"x", std::nullopt, false}}));
}

TEST(JsonProducerTest, ProducesEachSharedServiceOnceAndReleasesTheBinderAtClose) {
    JsonProducer producer;
    // Held across the close, so that the instance already handed out can be asked for its state
    // afterwards.
    auto binder = producer.jsonb();
    EXPECT_EQ(binder, producer.jsonb());
    EXPECT_EQ(producer.jsonProvider(), producer.jsonProvider());
    EXPECT_EQ(producer.jsonBuilderFactory(), producer.jsonBuilderFactory());
    EXPECT_FALSE(binder->closed());
    producer.close();
    EXPECT_TRUE(binder->closed());
}

} // namespace
} // namespace kelpforge::core::json
