/*
 * Converts YAML through the converter, both to plain JSON values and to a record type. Each test
 * gets a fresh fixture whose registry is started before the converter is fetched from it. The
 * checks cover how many documents a target can take and which errors reach the caller.
 */
#include "core/yaml/Yaml2JsonConverter.hpp"
#include "core/json/JsonProducer.hpp"
#include "core/service/Registry.hpp"
#include "core/yaml/YamlProducer.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::yaml {
namespace {

struct Pair {
    std::string a;
    int32_t b = 0;
    // The table is built on the first call and shared afterwards. It lists b before a, unlike the
    // struct.
    static const json::RecordFields<Pair>& jsonFields() {
        static const json::RecordFields<Pair> fields{
            "Pair", {json::field("b", &Pair::b), json::field("a", &Pair::a)}};
        return fields;
    }
    KELPFORGE_JSON_RECORD(Pair)
};

class Yaml2JsonConverterTest : public testing::Test {
protected:
    Yaml2JsonConverterTest()
        : registry_(
              {service::registration::shared<json::JsonProducer>(json::JsonProducer::kClassName),
               service::registration::shared<YamlProducer>(YamlProducer::kClassName),
               service::registration::shared<Yaml2JsonConverter>(Yaml2JsonConverter::kClassName)}) {
        registry_.start();
    }
    Yaml2JsonConverter& converter() { return *registry_.get<Yaml2JsonConverter>(); }

    service::Registry registry_;
};

TEST_F(Yaml2JsonConverterTest, SeveralDocumentsBecomeAnArrayOnlyForJsonValues) {
    EXPECT_EQ(R"([{"a":1},{"b":2}])", converter().convert<json::Json>("a: 1\n---\nb: 2\n").dump());
    // The empty document after the last marker doesn't count, so the result is the value itself
    // and not an array of one. Text without a document gives null.
    EXPECT_EQ(R"({"a":1})", converter().convert<json::Json>("a: 1\n---\n").dump());
    EXPECT_TRUE(converter().convert<json::Json>("").is_null());
    // A record can't hold two documents, even though each of its members appears in one of them.
    EXPECT_THROW(converter().convert<Pair>("a: x\n---\nb: 2\n"), SeveralDocumentsError);
}

TEST_F(Yaml2JsonConverterTest, BindsOneDocumentToARecordAndPassesBindingErrorsOn) {
    // The hexadecimal 0x3 arrives as the integer 3, and a member the record doesn't know is
    // skipped.
    EXPECT_EQ((Pair{"x", 3}), converter().convert<Pair>("a: x\nb: 0x3\nignored: 1\n"));
    // A document that doesn't fit the record and text that isn't valid YAML fail with the same
    // type, so a caller needs one handler for both.
    EXPECT_THROW(converter().convert<Pair>("a: 1\n"), util::InvalidArgumentError);
    EXPECT_THROW(converter().convert<Pair>("a: [\n"), util::InvalidArgumentError);
}

} // namespace
} // namespace kelpforge::core::yaml
