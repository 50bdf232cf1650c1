#pragma once

#include "core/configuration/Conversions.hpp"
#include "core/json/Record.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::descriptor {

// The model of a recipe file (kelpforge/manifest.json) and through it the file's JSON format:
// each record binds, writes, compares, hashes and prints through its one field table. Keys are
// the field names (letter case counts), absent keys stay absent (never an empty list in their
// place), unknown keys are ignored, and enumerations take the exact constant name.
//
// An alveolus's lists and map are immutable values that copies share (copy() is shallow); a
// caller that wants another list sets a new one, so a manifest read on one thread can be walked
// and copied from several at once. The records carry no lock.
class Manifest {
public:
    using Text = std::optional<std::string>;
    template <class T>
    using List = std::optional<std::vector<T>>;
    template <class T>
    using SharedList = std::shared_ptr<const std::vector<T>>;
    using SharedMap = std::shared_ptr<const std::map<std::string, std::string>>;

    // A list to share between alveolus copies.
    template <class T>
    static SharedList<T> share(std::vector<T> items) {
        return std::make_shared<const std::vector<T>>(std::move(items));
    }
    static SharedMap share(std::map<std::string, std::string> entries) {
        return std::make_shared<const std::map<std::string, std::string>>(std::move(entries));
    }

    // How inclusion conditions and await tests combine.
    enum class ConditionOperator { ANY, ALL };
    // Where an inclusion condition reads its key: an environment variable or a configuration key.
    enum class ConditionType { ENV, SYSTEM_PROPERTY };
    // Kind of await test on the live object.
    enum class AwaitConditionType { JSON_POINTER, STATUS_CONDITION };
    // Comparison of a JSON_POINTER await test.
    enum class JsonPointerOperator {
        EXISTS,
        MISSING,
        EQUALS,
        NOT_EQUALS,
        EQUALS_IGNORE_CASE,
        NOT_EQUALS_IGNORE_CASE,
        CONTAINS
    };

    // One inclusion condition: `key` read from the environment or the configuration, compared
    // with `value` ("true" when absent).
    class Condition {
    public:
        ConditionType getType() const { return type_; }
        void setType(ConditionType value) { type_ = value; }
        bool isNegate() const { return negate_; }
        void setNegate(bool value) { negate_ = value; }
        const Text& getKey() const { return key_; }
        void setKey(Text value) { key_ = std::move(value); }
        const Text& getValue() const { return value_; }
        void setValue(Text value) { value_ = std::move(value); }

        KELPFORGE_RECORD(Condition)

    private:
        ConditionType type_ = ConditionType::ENV;
        bool negate_ = false;
        Text key_;
        Text value_;
    };

    // An inclusion test: its conditions combined by `operator`.
    class Conditions {
    public:
        ConditionOperator getOperator() const { return operator_; }
        void setOperator(ConditionOperator value) { operator_ = value; }
        const List<Condition>& getConditions() const { return conditions_; }
        void setConditions(List<Condition> value) { conditions_ = std::move(value); }

        KELPFORGE_RECORD(Conditions)

    private:
        ConditionOperator operator_ = ConditionOperator::ALL;
        List<Condition> conditions_;
    };

    // One await test on the live object (a JSON Pointer or a status condition).
    class AwaitCondition {
    public:
        const std::optional<AwaitConditionType>& getType() const { return type_; }
        void setType(std::optional<AwaitConditionType> value) { type_ = std::move(value); }
        const Text& getPointer() const { return pointer_; }
        void setPointer(Text value) { pointer_ = std::move(value); }
        JsonPointerOperator getOperatorType() const { return operatorType_; }
        void setOperatorType(JsonPointerOperator value) { operatorType_ = value; }
        const Text& getConditionType() const { return conditionType_; }
        void setConditionType(Text value) { conditionType_ = std::move(value); }
        const Text& getValue() const { return value_; }
        void setValue(Text value) { value_ = std::move(value); }

        KELPFORGE_RECORD(AwaitCondition)

    private:
        std::optional<AwaitConditionType> type_;
        Text pointer_ = "/";
        JsonPointerOperator operatorType_ = JsonPointerOperator::EQUALS;
        Text conditionType_;
        Text value_;
    };

    // A group of await tests of a descriptor, for the command that `command` names.
    class AwaitConditions {
    public:
        ConditionOperator getOperator() const { return operator_; }
        void setOperator(ConditionOperator value) { operator_ = value; }
        const List<AwaitCondition>& getConditions() const { return conditions_; }
        void setConditions(List<AwaitCondition> value) { conditions_ = std::move(value); }
        const Text& getCommand() const { return command_; }
        void setCommand(Text value) { command_ = std::move(value); }

        KELPFORGE_RECORD(AwaitConditions)

    private:
        ConditionOperator operator_ = ConditionOperator::ALL;
        List<AwaitCondition> conditions_;
        Text command_;
    };

    // One descriptor entry of an alveolus.
    class Descriptor {
    public:
        Descriptor() = default;
        // Sets exactly the values given: an absent type stays absent.
        Descriptor(Text type, Text name, Text location, bool await, bool awaitOnDelete,
                   List<AwaitConditions> awaitConditions, std::optional<bool> interpolate,
                   std::optional<Conditions> includeIf)
            : type_(std::move(type)), name_(std::move(name)), location_(std::move(location)),
              await_(await), awaitOnDelete_(awaitOnDelete),
              awaitConditions_(std::move(awaitConditions)), interpolate_(interpolate),
              includeIf_(std::move(includeIf)) {}

        bool hasInterpolateValue() const { return interpolate_.has_value(); }
        // Sets the flag whatever it held; callers decide when (the reader only fills absent ones).
        void initInterpolate(bool flag) { interpolate_ = flag; }

        const Text& getType() const { return type_; }
        void setType(Text value) { type_ = std::move(value); }
        const Text& getName() const { return name_; }
        void setName(Text value) { name_ = std::move(value); }
        const Text& getLocation() const { return location_; }
        void setLocation(Text value) { location_ = std::move(value); }
        bool isAwait() const { return await_; }
        void setAwait(bool value) { await_ = value; }
        bool isAwaitOnDelete() const { return awaitOnDelete_; }
        void setAwaitOnDelete(bool value) { awaitOnDelete_ = value; }
        const List<AwaitConditions>& getAwaitConditions() const { return awaitConditions_; }
        void setAwaitConditions(List<AwaitConditions> value) {
            awaitConditions_ = std::move(value);
        }
        const std::optional<bool>& getInterpolate() const { return interpolate_; }
        void setInterpolate(std::optional<bool> value) { interpolate_ = std::move(value); }
        const std::optional<Conditions>& getIncludeIf() const { return includeIf_; }
        void setIncludeIf(std::optional<Conditions> value) { includeIf_ = std::move(value); }

        KELPFORGE_RECORD(Descriptor)

    private:
        Text type_ = "kubernetes";
        Text name_;
        Text location_;
        bool await_ = false;
        bool awaitOnDelete_ = false;
        List<AwaitConditions> awaitConditions_;
        std::optional<bool> interpolate_;
        std::optional<Conditions> includeIf_;
    };

    // A descriptor named by name and bundle; "*" matches anything.
    class DescriptorRef {
    public:
        DescriptorRef() = default;
        DescriptorRef(Text name, Text location)
            : name_(std::move(name)), location_(std::move(location)) {}

        const Text& getName() const { return name_; }
        void setName(Text value) { name_ = std::move(value); }
        const Text& getLocation() const { return location_; }
        void setLocation(Text value) { location_ = std::move(value); }

        KELPFORGE_RECORD(DescriptorRef)

    private:
        Text name_;
        Text location_;
    };

    // A JSON Patch (RFC 6902) for the descriptors that `descriptorName` selects.
    class Patch {
    public:
        const std::optional<Conditions>& getIncludeIf() const { return includeIf_; }
        void setIncludeIf(std::optional<Conditions> value) { includeIf_ = std::move(value); }
        const Text& getDescriptorName() const { return descriptorName_; }
        void setDescriptorName(Text value) { descriptorName_ = std::move(value); }
        bool isInterpolate() const { return interpolate_; }
        void setInterpolate(bool value) { interpolate_ = value; }
        const std::optional<json::Json>& getPatch() const { return patch_; }
        void setPatch(std::optional<json::Json> value) { patch_ = std::move(value); }

        KELPFORGE_RECORD(Patch)

    private:
        std::optional<Conditions> includeIf_;
        Text descriptorName_;
        bool interpolate_ = false;
        std::optional<json::Json> patch_;
    };

    // A dependency on another alveolus, found at `location` or in the same or built-in manifests.
    class AlveolusDependency {
    public:
        const Text& getName() const { return name_; }
        void setName(Text value) { name_ = std::move(value); }
        const Text& getLocation() const { return location_; }
        void setLocation(Text value) { location_ = std::move(value); }
        const std::optional<Conditions>& getIncludeIf() const { return includeIf_; }
        void setIncludeIf(std::optional<Conditions> value) { includeIf_ = std::move(value); }

        KELPFORGE_RECORD(AlveolusDependency)

    private:
        Text name_;
        Text location_;
        std::optional<Conditions> includeIf_;
    };

    // One recipe.
    class Alveolus {
    public:
        // The same values in all nine fields; the lists and the map are shared, not duplicated.
        Alveolus copy() const { return *this; }

        const std::optional<bool>& getInterpolateDescriptors() const {
            return interpolateDescriptors_;
        }
        void setInterpolateDescriptors(std::optional<bool> value) {
            interpolateDescriptors_ = std::move(value);
        }
        const Text& getName() const { return name_; }
        void setName(Text value) { name_ = std::move(value); }
        const Text& getVersion() const { return version_; }
        void setVersion(Text value) { version_ = std::move(value); }
        const SharedList<Descriptor>& getDescriptors() const { return descriptors_; }
        void setDescriptors(SharedList<Descriptor> value) { descriptors_ = std::move(value); }
        const SharedList<AlveolusDependency>& getDependencies() const { return dependencies_; }
        void setDependencies(SharedList<AlveolusDependency> value) {
            dependencies_ = std::move(value);
        }
        bool isChainDependencies() const { return chainDependencies_; }
        void setChainDependencies(bool value) { chainDependencies_ = value; }
        const SharedList<DescriptorRef>& getExcludedDescriptors() const {
            return excludedDescriptors_;
        }
        void setExcludedDescriptors(SharedList<DescriptorRef> value) {
            excludedDescriptors_ = std::move(value);
        }
        const SharedList<Patch>& getPatches() const { return patches_; }
        void setPatches(SharedList<Patch> value) { patches_ = std::move(value); }
        const SharedMap& getPlaceholders() const { return placeholders_; }
        void setPlaceholders(SharedMap value) { placeholders_ = std::move(value); }

        KELPFORGE_RECORD(Alveolus)

    private:
        std::optional<bool> interpolateDescriptors_;
        Text name_;
        Text version_;
        SharedList<Descriptor> descriptors_;
        SharedList<AlveolusDependency> dependencies_;
        bool chainDependencies_ = false;
        SharedList<DescriptorRef> excludedDescriptors_;
        SharedList<Patch> patches_;
        SharedMap placeholders_;
    };

    // Accepted tool versions.
    class Requirement {
    public:
        const Text& getMinKelpforgeVersion() const { return minKelpforgeVersion_; }
        void setMinKelpforgeVersion(Text value) { minKelpforgeVersion_ = std::move(value); }
        const Text& getMaxKelpforgeVersion() const { return maxKelpforgeVersion_; }
        void setMaxKelpforgeVersion(Text value) { maxKelpforgeVersion_ = std::move(value); }
        const List<std::string>& getForbiddenVersions() const { return forbiddenVersions_; }
        void setForbiddenVersions(List<std::string> value) {
            forbiddenVersions_ = std::move(value);
        }

        KELPFORGE_RECORD(Requirement)

    private:
        Text minKelpforgeVersion_;
        Text maxKelpforgeVersion_;
        List<std::string> forbiddenVersions_;
    };

    // Another manifest file of the same bundle, merged into the one that names it.
    class ManifestReference {
    public:
        const Text& getPath() const { return path_; }
        void setPath(Text value) { path_ = std::move(value); }

        KELPFORGE_RECORD(ManifestReference)

    private:
        Text path_;
    };

    // A lint rule that `lint` skips for this manifest.
    class IgnoredLintingRule {
    public:
        const Text& getName() const { return name_; }
        void setName(Text value) { name_ = std::move(value); }

        KELPFORGE_RECORD(IgnoredLintingRule)

    private:
        Text name_;
    };

    const List<IgnoredLintingRule>& getIgnoredLintingRules() const { return ignoredLintingRules_; }
    void setIgnoredLintingRules(List<IgnoredLintingRule> value) {
        ignoredLintingRules_ = std::move(value);
    }
    const std::optional<bool>& getInterpolateAlveoli() const { return interpolateAlveoli_; }
    void setInterpolateAlveoli(std::optional<bool> value) {
        interpolateAlveoli_ = std::move(value);
    }
    const List<ManifestReference>& getReferences() const { return references_; }
    void setReferences(List<ManifestReference> value) { references_ = std::move(value); }
    const List<Requirement>& getRequirements() const { return requirements_; }
    void setRequirements(List<Requirement> value) { requirements_ = std::move(value); }
    const List<Alveolus>& getAlveoli() const { return alveoli_; }
    void setAlveoli(List<Alveolus> value) { alveoli_ = std::move(value); }

    KELPFORGE_RECORD(Manifest)

private:
    List<IgnoredLintingRule> ignoredLintingRules_;
    std::optional<bool> interpolateAlveoli_;
    List<ManifestReference> references_;
    List<Requirement> requirements_;
    List<Alveolus> alveoli_;
};

} // namespace kelpforge::core::descriptor

namespace kelpforge::core::configuration {

template <>
struct EnumNames<descriptor::Manifest::ConditionOperator> {
    using E = descriptor::Manifest::ConditionOperator;
    static constexpr std::pair<std::string_view, E> kNames[] = {{"ANY", E::ANY}, {"ALL", E::ALL}};
};
template <>
struct EnumNames<descriptor::Manifest::ConditionType> {
    using E = descriptor::Manifest::ConditionType;
    static constexpr std::pair<std::string_view, E> kNames[] = {
        {"ENV", E::ENV}, {"SYSTEM_PROPERTY", E::SYSTEM_PROPERTY}};
};
template <>
struct EnumNames<descriptor::Manifest::AwaitConditionType> {
    using E = descriptor::Manifest::AwaitConditionType;
    static constexpr std::pair<std::string_view, E> kNames[] = {
        {"JSON_POINTER", E::JSON_POINTER}, {"STATUS_CONDITION", E::STATUS_CONDITION}};
};
template <>
struct EnumNames<descriptor::Manifest::JsonPointerOperator> {
    using E = descriptor::Manifest::JsonPointerOperator;
    static constexpr std::pair<std::string_view, E> kNames[] = {
        {"EXISTS", E::EXISTS},
        {"MISSING", E::MISSING},
        {"EQUALS", E::EQUALS},
        {"NOT_EQUALS", E::NOT_EQUALS},
        {"EQUALS_IGNORE_CASE", E::EQUALS_IGNORE_CASE},
        {"NOT_EQUALS_IGNORE_CASE", E::NOT_EQUALS_IGNORE_CASE},
        {"CONTAINS", E::CONTAINS}};
};

} // namespace kelpforge::core::configuration
