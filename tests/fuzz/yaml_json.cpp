// YAML (and JSON) text from descriptors, manifests and kubeconfig files: conversion to JSON
// values and binding to records. Any bytes end in a value or an InvalidArgumentError; what is
// written back reads the same, and a bound record survives being written and bound again.
#include "FuzzSupport.hpp"

#include "core/json/JsonProvider.hpp"
#include "core/json/Jsonb.hpp"
#include "core/kube/KubeConfig.hpp"
#include "core/yaml/Yaml2JsonConverter.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelpforge::fuzz {

// Just two constants, so a text other than "Red" or "Green" names no value of the enum.
enum class Colour { Red, Green };

} // namespace kelpforge::fuzz

// Ties each constant to the text used for it in JSON. An explicit specialization must be declared
// before anything would instantiate the general template for this enum, so it stands ahead of the
// records, and outside the namespace block because it belongs to another namespace.
template <>
struct kelpforge::core::configuration::EnumNames<kelpforge::fuzz::Colour> {
    static constexpr std::pair<std::string_view, kelpforge::fuzz::Colour> kNames[] = {
        {"Red", kelpforge::fuzz::Colour::Red}, {"Green", kelpforge::fuzz::Colour::Green}};
};

namespace kelpforge::fuzz {

using core::json::field;
using core::json::Json;
using core::json::RecordFields;

// One member of every shape the binder knows, so that each codec meets hostile values.
struct Leaf {
    // The one field of the two records marked required; the rest may be missing from the input.
    std::string name;
    std::optional<int32_t> small;
    int64_t large = 0;
    uint16_t port = 0;
    double ratio = 0;
    bool flag = false;

    static const RecordFields<Leaf>& jsonFields() {
        static const RecordFields<Leaf> fields{
            "Leaf",
            {field("name", &Leaf::name).required(), field("small", &Leaf::small),
             field("large", &Leaf::large), field("port", &Leaf::port), field("ratio", &Leaf::ratio),
             field("flag", &Leaf::flag)}};
        return fields;
    }
    KELPFORGE_JSON_RECORD(Leaf)
};

struct Tree {
    std::optional<std::string> label;
    std::vector<Leaf> leaves;
    std::map<std::string, std::vector<int64_t>> numbers;
    std::optional<Leaf> primary;
    Colour colour = Colour::Red;
    // Two layers of absence: the list itself may be missing, and so may single elements within it.
    std::optional<std::vector<std::optional<std::string>>> notes;
    Json extra;

    static const RecordFields<Tree>& jsonFields() {
        static const RecordFields<Tree> fields{
            "Tree",
            {field("label", &Tree::label), field("leaves", &Tree::leaves),
             field("numbers", &Tree::numbers), field("primary", &Tree::primary),
             field("colour", &Tree::colour), field("notes", &Tree::notes),
             field("extra", &Tree::extra)}};
        return fields;
    }
    KELPFORGE_JSON_RECORD(Tree)
};

namespace {

// Built on the first call and kept for the life of the process, so one instance serves all inputs
// of a run.
const core::json::JsonProvider& provider() {
    static const core::json::JsonProvider instance;
    return instance;
}

core::yaml::Yaml2JsonConverter& converter() {
    static core::yaml::Yaml2JsonConverter instance(std::make_shared<core::yaml::YamlParser>(),
                                                   std::make_shared<core::json::Jsonb>());
    return instance;
}

// The writer's text reads back as the same value.
void roundTrip(const Json& value) {
    std::string written;
    // Despite its name, refusesCleanly yields true when the call went through and false when it
    // was refused. A value that was already read must be writable, so a refusal here is a failure.
    check(refusesCleanly([&] { written = provider().write(value); }), "writer refused a value");
    if (written.empty()) {
        return;
    }
    Json reread;
    check(refusesCleanly([&] { reread = provider().read(written); }),
          "reader refused the writer's text: " + written);
    check(reread == value, "value changed through write and read: " + written);
}

// Takes a value through record, JSON and record again. R needs a default constructor, equality,
// hashCode and toString.
template <class R>
void bind(const Json& value) {
    R record;
    // Arbitrary input need not fit the record, so a refusal ends the check quietly. From here on
    // the JSON comes from the binder itself, and a refusal counts as a failure.
    if (!refusesCleanly([&] { record = core::json::fromJsonValue<R>(value); })) {
        return;
    }
    Json written = core::json::toJsonValue(record);
    R again;
    check(refusesCleanly([&] { again = core::json::fromJsonValue<R>(written); }),
          "binder refused its own output: " + written.dump());
    // Records are compared, not the two JSON values, so written may differ in form from the input
    // as long as it binds to an equal record.
    check(again == record, "record changed through write and bind: " + written.dump());
    check(again.hashCode() == record.hashCode(), "equal records hash differently");
    (void)record.toString();
}

} // namespace
} // namespace kelpforge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelpforge::fuzz;
    std::string_view text = asText(data, size);

    Json fromJson;
    // The same bytes go to the JSON reader first; a refusal there doesn't stop the YAML pass
    // below.
    if (refusesCleanly([&] { fromJson = provider().read(text); })) {
        roundTrip(fromJson);
    }

    Json value;
    if (!refusesCleanly([&] { value = converter().convert<Json>(text); })) {
        return 0;
    }
    roundTrip(value);
    bind<Tree>(value);
    bind<kelpforge::core::kube::KubeConfig>(value);
    // Binds straight from the text in one call, without the Json step in between. Both outcomes
    // are acceptable, so the result is dropped.
    refusesCleanly([&] { converter().convert<kelpforge::core::kube::KubeConfig>(text); });
    return 0;
}
