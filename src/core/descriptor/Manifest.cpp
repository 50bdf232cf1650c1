/*
 * Supplies the field tables that tie each manifest record to its JSON keys. A table pairs a key
 * with a pointer to a private member, which is why it is built inside the record's own static
 * jsonFields(). Tables are created on the first call and then shared by reference for the rest of
 * the run. Records nest from Manifest through Alveolus down to single conditions, and one entry,
 * the patch operations, adds a check of its own before reading.
 */
#include "core/descriptor/Manifest.hpp"

#include "core/json/JsonRecord.hpp"

namespace kelpforge::core::descriptor {

using json::field;
using json::RecordFields;

// Every class that the header marks with KELPFORGE_RECORD has a line here and a jsonFields()
// below; keep the three in step when adding a record.
KELPFORGE_RECORD_DEFINE(Manifest::Condition)
KELPFORGE_RECORD_DEFINE(Manifest::Conditions)
KELPFORGE_RECORD_DEFINE(Manifest::AwaitCondition)
KELPFORGE_RECORD_DEFINE(Manifest::AwaitConditions)
KELPFORGE_RECORD_DEFINE(Manifest::Descriptor)
KELPFORGE_RECORD_DEFINE(Manifest::DescriptorRef)
KELPFORGE_RECORD_DEFINE(Manifest::Patch)
KELPFORGE_RECORD_DEFINE(Manifest::AlveolusDependency)
KELPFORGE_RECORD_DEFINE(Manifest::Alveolus)
KELPFORGE_RECORD_DEFINE(Manifest::Requirement)
KELPFORGE_RECORD_DEFINE(Manifest::ManifestReference)
KELPFORGE_RECORD_DEFINE(Manifest::IgnoredLintingRule)
KELPFORGE_RECORD_DEFINE(Manifest)

namespace {

// A patch is any JSON array, kept as a JSON value rather than bound to records.
json::Field<Manifest::Patch> patchOperations(json::Field<Manifest::Patch> f) {
    // Copied out before f.read is replaced, so the wrapper calls the original reader and not
    // itself, and still owns it after f is returned.
    auto read = f.read;
    f.read = [read](const json::Json& in, Manifest::Patch& patch, const std::string& path) {
        // Only the outer shape is tested: a single operation written as an object fails with
        // "expected an array, got object", while the elements are not looked at here.
        if (!in.is_array()) {
            throw util::InvalidArgumentError("Cannot bind JSON at '" + path +
                                             "': expected an array, got " + in.type_name());
        }
        read(in, patch, path);
    };
    return f;
}

} // namespace

// Like the other tables, this is a local static: initialisation is thread-safe and the returned
// reference stays valid until static destruction at exit.
const RecordFields<Manifest::Condition>& Manifest::Condition::jsonFields() {
    static const RecordFields<Condition> fields{
        "Manifest.Condition",
        {field("type", &Condition::type_), field("negate", &Condition::negate_),
         field("key", &Condition::key_), field("value", &Condition::value_)}};
    return fields;
}

// The key is "operator", a reserved word in C++, hence the trailing underscore on the member. A
// new record combines with ALL and has no list, which differs from an empty list.
const RecordFields<Manifest::Conditions>& Manifest::Conditions::jsonFields() {
    static const RecordFields<Conditions> fields{
        "Manifest.Conditions",
        {field("operator", &Conditions::operator_), field("conditions", &Conditions::conditions_)}};
    return fields;
}

// "conditionType" is free text here, not the ConditionType enumeration used by Condition. "type"
// has no default, whereas "operatorType" starts as EQUALS.
const RecordFields<Manifest::AwaitCondition>& Manifest::AwaitCondition::jsonFields() {
    static const RecordFields<AwaitCondition> fields{
        "Manifest.AwaitCondition",
        {field("type", &AwaitCondition::type_), field("pointer", &AwaitCondition::pointer_),
         field("operatorType", &AwaitCondition::operatorType_),
         field("conditionType", &AwaitCondition::conditionType_),
         field("value", &AwaitCondition::value_)}};
    return fields;
}

// Has the same operator and list shape as Conditions, but its elements are AwaitCondition records,
// so the two are not interchangeable.
const RecordFields<Manifest::AwaitConditions>& Manifest::AwaitConditions::jsonFields() {
    static const RecordFields<AwaitConditions> fields{
        "Manifest.AwaitConditions",
        {field("operator", &AwaitConditions::operator_),
         field("conditions", &AwaitConditions::conditions_),
         field("command", &AwaitConditions::command_)}};
    return fields;
}

// "interpolate" has three states, so an unset flag can be told from false and filled in later
// through initInterpolate(). "await" and "awaitOnDelete" are plain booleans and cannot show
// whether they were set.
const RecordFields<Manifest::Descriptor>& Manifest::Descriptor::jsonFields() {
    static const RecordFields<Descriptor> fields{
        "Manifest.Descriptor",
        {field("type", &Descriptor::type_), field("name", &Descriptor::name_),
         field("location", &Descriptor::location_), field("await", &Descriptor::await_),
         field("awaitOnDelete", &Descriptor::awaitOnDelete_),
         field("awaitConditions", &Descriptor::awaitConditions_),
         field("interpolate", &Descriptor::interpolate_),
         field("includeIf", &Descriptor::includeIf_)}};
    return fields;
}

const RecordFields<Manifest::DescriptorRef>& Manifest::DescriptorRef::jsonFields() {
    static const RecordFields<DescriptorRef> fields{
        "Manifest.DescriptorRef",
        {field("name", &DescriptorRef::name_), field("location", &DescriptorRef::location_)}};
    return fields;
}

// "interpolate" is a plain boolean here, unlike the three-state flag of Descriptor. Only "patch"
// goes through patchOperations(), since its member would otherwise hold any kind of JSON value.
const RecordFields<Manifest::Patch>& Manifest::Patch::jsonFields() {
    static const RecordFields<Patch> fields{"Manifest.Patch",
                                            {field("includeIf", &Patch::includeIf_),
                                             field("descriptorName", &Patch::descriptorName_),
                                             field("interpolate", &Patch::interpolate_),
                                             patchOperations(field("patch", &Patch::patch_))}};
    return fields;
}

// "includeIf" uses the same Conditions record as descriptors and patches, so a change to that
// table affects all three.
const RecordFields<Manifest::AlveolusDependency>& Manifest::AlveolusDependency::jsonFields() {
    static const RecordFields<AlveolusDependency> fields{
        "Manifest.AlveolusDependency",
        {field("name", &AlveolusDependency::name_),
         field("location", &AlveolusDependency::location_),
         field("includeIf", &AlveolusDependency::includeIf_)}};
    return fields;
}

// Lists and the map sit behind shared pointers that start null, so test the pointer before walking
// one. A member added to the class but not to this table would still travel with copy(), yet be
// missed by reading, writing and comparison.
const RecordFields<Manifest::Alveolus>& Manifest::Alveolus::jsonFields() {
    static const RecordFields<Alveolus> fields{
        "Manifest.Alveolus",
        {field("interpolateDescriptors", &Alveolus::interpolateDescriptors_),
         field("name", &Alveolus::name_), field("version", &Alveolus::version_),
         field("descriptors", &Alveolus::descriptors_),
         field("dependencies", &Alveolus::dependencies_),
         field("chainDependencies", &Alveolus::chainDependencies_),
         field("excludedDescriptors", &Alveolus::excludedDescriptors_),
         field("patches", &Alveolus::patches_), field("placeholders", &Alveolus::placeholders_)}};
    return fields;
}

// Versions are bound as plain text; nothing here checks their form or that the minimum is below
// the maximum.
const RecordFields<Manifest::Requirement>& Manifest::Requirement::jsonFields() {
    static const RecordFields<Requirement> fields{
        "Manifest.Requirement",
        {field("minKelpforgeVersion", &Requirement::minKelpforgeVersion_),
         field("maxKelpforgeVersion", &Requirement::maxKelpforgeVersion_),
         field("forbiddenVersions", &Requirement::forbiddenVersions_)}};
    return fields;
}

// Binds the path alone; the file it names is not opened here.
const RecordFields<Manifest::ManifestReference>& Manifest::ManifestReference::jsonFields() {
    static const RecordFields<ManifestReference> fields{"Manifest.ManifestReference",
                                                        {field("path", &ManifestReference::path_)}};
    return fields;
}

// Each rule is an object with a name, not a bare string: {"name": "x"}.
const RecordFields<Manifest::IgnoredLintingRule>& Manifest::IgnoredLintingRule::jsonFields() {
    static const RecordFields<IgnoredLintingRule> fields{
        "Manifest.IgnoredLintingRule", {field("name", &IgnoredLintingRule::name_)}};
    return fields;
}

// The root table, from which the other records are reached: "alveoli" leads to descriptors,
// dependencies and patches, and these lead to their conditions. "interpolateAlveoli" is optional,
// so unset and false stay distinct.
const RecordFields<Manifest>& Manifest::jsonFields() {
    static const RecordFields<Manifest> fields{
        "Manifest",
        {field("ignoredLintingRules", &Manifest::ignoredLintingRules_),
         field("interpolateAlveoli", &Manifest::interpolateAlveoli_),
         field("references", &Manifest::references_),
         field("requirements", &Manifest::requirements_), field("alveoli", &Manifest::alveoli_)}};
    return fields;
}

} // namespace kelpforge::core::descriptor
