/*
 * Binds the SARIF report records to their JSON member names. Each record has a jsonFields function
 * that returns a table pairing a JSON name with a pointer to the C++ member. The tables nest as
 * the records do: Sarif leads to runs, a run to its tool, artifacts and results, and these to the
 * small text and location records. Each table is a function-local static, built on first use and
 * then shared.
 */
#include "core/command/model/sarif/Sarif.hpp"

#include "core/json/JsonRecord.hpp"

namespace kelpforge::core::command::model::sarif {

using json::field;
using json::RecordFields;

// Each record needs both its line in this list and its jsonFields function below, nested records
// included, so a new record has to be added in both places.
KELPFORGE_RECORD_DEFINE(Text)
KELPFORGE_RECORD_DEFINE(Location)
KELPFORGE_RECORD_DEFINE(Artifact)
KELPFORGE_RECORD_DEFINE(Rule)
KELPFORGE_RECORD_DEFINE(CompleteLocation::ArtifactLocation)
KELPFORGE_RECORD_DEFINE(CompleteLocation::PhysicalLocation)
KELPFORGE_RECORD_DEFINE(CompleteLocation)
KELPFORGE_RECORD_DEFINE(Result)
KELPFORGE_RECORD_DEFINE(Tool::Driver)
KELPFORGE_RECORD_DEFINE(Tool)
KELPFORGE_RECORD_DEFINE(Run)
KELPFORGE_RECORD_DEFINE(Sarif)

const RecordFields<Text>& Text::jsonFields() {
    // The quoted name is what ends up in the report, while the pointer only selects the member.
    // Renaming the C++ member is therefore harmless to readers of the report, but changing the
    // string is not.
    static const RecordFields<Text> fields{"Text", {field("text", &Text::text)}};
    return fields;
}

const RecordFields<Location>& Location::jsonFields() {
    static const RecordFields<Location> fields{"Location", {field("uri", &Location::uri)}};
    return fields;
}

const RecordFields<Artifact>& Artifact::jsonFields() {
    static const RecordFields<Artifact> fields{"Artifact",
                                               {field("location", &Artifact::location)}};
    return fields;
}

const RecordFields<Rule>& Rule::jsonFields() {
    static const RecordFields<Rule> fields{
        "Rule",
        {field("id", &Rule::id), field("shortDescription", &Rule::shortDescription),
         field("helpUri", &Rule::helpUri), field("properties", &Rule::properties)}};
    return fields;
}

const RecordFields<CompleteLocation::ArtifactLocation>&
CompleteLocation::ArtifactLocation::jsonFields() {
    // Within the member function the short name ArtifactLocation resolves, whereas the return type
    // stands outside the class scope and has to be fully qualified.
    static const RecordFields<ArtifactLocation> fields{
        "CompleteLocation.ArtifactLocation",
        {field("uri", &ArtifactLocation::uri), field("index", &ArtifactLocation::index)}};
    return fields;
}

const RecordFields<CompleteLocation::PhysicalLocation>&
CompleteLocation::PhysicalLocation::jsonFields() {
    static const RecordFields<PhysicalLocation> fields{
        "CompleteLocation.PhysicalLocation",
        {field("artifactLocation", &PhysicalLocation::artifactLocation)}};
    return fields;
}

const RecordFields<CompleteLocation>& CompleteLocation::jsonFields() {
    static const RecordFields<CompleteLocation> fields{
        "CompleteLocation", {field("physicalLocation", &CompleteLocation::physicalLocation)}};
    return fields;
}

const RecordFields<Result>& Result::jsonFields() {
    // A result refers to its rule twice, by ruleId and by ruleIndex, the position in the driver's
    // rules: index 0 means the first rule. Reordering that list without updating the results would
    // make the two disagree.
    static const RecordFields<Result> fields{
        "Result",
        {field("level", &Result::level), field("message", &Result::message),
         field("ruleId", &Result::ruleId), field("ruleIndex", &Result::ruleIndex),
         field("locations", &Result::locations)}};
    return fields;
}

const RecordFields<Tool::Driver>& Tool::Driver::jsonFields() {
    static const RecordFields<Driver> fields{"Tool.Driver",
                                             {field("name", &Driver::name),
                                              field("informationUri", &Driver::informationUri),
                                              field("rules", &Driver::rules)}};
    return fields;
}

const RecordFields<Tool>& Tool::jsonFields() {
    static const RecordFields<Tool> fields{"Tool", {field("driver", &Tool::driver)}};
    return fields;
}

const RecordFields<Run>& Run::jsonFields() {
    static const RecordFields<Run> fields{"Run",
                                          {field("tool", &Run::tool),
                                           field("artifacts", &Run::artifacts),
                                           field("results", &Run::results)}};
    return fields;
}

const RecordFields<Sarif>& Sarif::jsonFields() {
    // "$schema" cannot be matched by the member's own name, so this field takes a third argument,
    // "schema", which the other fields in these tables do without.
    static const RecordFields<Sarif> fields{"Sarif",
                                            {field("version", &Sarif::version),
                                             field("$schema", &Sarif::schema, "schema"),
                                             field("runs", &Sarif::runs)}};
    return fields;
}

} // namespace kelpforge::core::command::model::sarif
