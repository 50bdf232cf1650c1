/*
 * Decides one await condition by turning the relevant part of a live object into text and
 * comparing it with the condition's value. Status conditions are searched by type in the object's
 * status array, while the other types follow a JSON pointer and apply an operator. Undecidable
 * input raises instead of answering false, which lets the caller treat a missing value differently
 * from a wrong one. Both paths log the verdict with the object's name only.
 */
#include "core/service/alveolus/ConditionJsonEvaluator.hpp"

#include "core/json/JsonProducer.hpp"
#include "core/json/JsonProvider.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"

namespace kelpforge::core::service::alveolus {

using descriptor::Manifest;
using json::Json;
using util::InvalidArgumentError;

ConditionJsonEvaluator::ConditionJsonEvaluator(Registry& registry)
    : logger_(logging::TavoroLoggers::getLogger(kClassName)), jsonProducer_(registry) {}

bool ConditionJsonEvaluator::evaluate(const Manifest::AwaitCondition& condition,
                                      const Json& object) const {
    if (!condition.getType()) {
        throw InvalidArgumentError("No type in await condition " + condition.toString());
    }
    if (*condition.getType() == Manifest::AwaitConditionType::STATUS_CONDITION) {
        return evaluateStatusCondition(condition, object);
    }
    auto provider = jsonProducer_->jsonProvider();
    // The manifest model defaults the pointer to "/"; an absent one keeps that meaning.
    auto pointer = provider->createPointer(condition.getPointer().value_or("/"));
    // A pointer that designates nothing raises here, before any operator is looked at. This is why
    // EXISTS and MISSING can have fixed answers further down.
    const Json& value = pointer.get(object);
    // The address is never null, so the fallback only unwraps the optional. A number or boolean is
    // compared by its JSON text: 3 matches the expected value "3".
    std::string actual = stringify(&value).value_or("null");
    bool result = evaluate(condition.getOperatorType(), condition.getValue(), actual);
    // Neither the object nor the designated value is shown: either may be a secret.
    logger_->finest([&] {
        return condition.toString() + "=" + (result ? "true" : "false") + " on " +
               objectName(object);
    });
    return result;
}

bool ConditionJsonEvaluator::evaluateStatusCondition(const Manifest::AwaitCondition& condition,
                                                     const Json& object) const {
    static const Json::json_pointer kConditions("/status/conditions");
    // An object whose status has not been filled in yet ends here, so the caller sees an error and
    // not a false answer.
    if (!object.contains(kConditions) || !object.at(kConditions).is_array()) {
        throw InvalidArgumentError("No /status/conditions array in " + objectName(object));
    }
    const auto& expectedType = condition.getConditionType();
    bool result = false;
    for (const auto& item : object.at(kConditions)) {
        if (!item.is_object()) {
            throw InvalidArgumentError("A /status/conditions item of " + objectName(object) +
                                       " is not an object");
        }
        auto type = item.find("type");
        // Shape checks run item by item until a match ends the loop, so a malformed item after the
        // matching one goes unnoticed while one before it raises.
        if (type == item.end() || !type->is_string()) {
            throw InvalidArgumentError("A /status/conditions item of " + objectName(object) +
                                       " has no text type");
        }
        // Without an expected type every item is skipped and the result stays false.
        if (!expectedType || type->get<std::string>() != *expectedType) {
            continue;
        }
        auto status = item.find("status");
        std::optional<std::string> actual =
            status == item.end() ? std::nullopt : stringify(&*status);
        // Two optionals are compared: an item without a status matches a condition without a
        // value. Case counts, so a JSON boolean true, written "true", does not match "True".
        if (actual == condition.getValue()) {
            result = true;
            break;
        }
    }
    logger_->finest([&] {
        return condition.toString() + "=" + (result ? "true" : "false") + " on " +
               objectName(object);
    });
    return result;
}

bool ConditionJsonEvaluator::evaluate(Manifest::JsonPointerOperator op,
                                      const std::optional<std::string>& expected,
                                      const std::string& actual) {
    using Op = Manifest::JsonPointerOperator;
    switch (op) {
    case Op::EXISTS:
        // Reaching this point proves that the pointer designated something, whatever its value,
        // JSON null included. MISSING is false for the same reason; its true answer comes from the
        // caller, when the evaluation raises.
        return true;
    case Op::MISSING:
        return false;
    case Op::EQUALS:
        return expected && *expected == actual;
    case Op::NOT_EQUALS:
        // Exact opposite of EQUALS, so an absent expected value gives true here and false there.
        // The two case-insensitive operators pair up the same way.
        return !(expected && *expected == actual);
    case Op::EQUALS_IGNORE_CASE:
        return expected && util::text::equalsIgnoreCase(actual, *expected);
    case Op::NOT_EQUALS_IGNORE_CASE:
        return !(expected && util::text::equalsIgnoreCase(actual, *expected));
    case Op::CONTAINS:
        if (!expected) {
            throw InvalidArgumentError("CONTAINS needs a value to look for");
        }
        return actual.find(*expected) != std::string::npos;
    }
    // Reached only by a value outside the listed operators. The switch has no default, which lets
    // compilers warn when a new operator is left out.
    throw InvalidArgumentError("Unknown operator " + configuration::enumName(op));
}

std::optional<std::string> ConditionJsonEvaluator::stringify(const Json* value) const {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    return jsonProducer_->jsonProvider()->write(*value);
}

std::string ConditionJsonEvaluator::objectName(const Json& object) {
    auto member = [](const Json& from, const char* key) -> std::string {
        // Anything but an object yields end(), so it gives the same empty text as a member that is
        // absent or not a string.
        auto found = from.is_object() ? from.find(key) : from.end();
        return found != from.end() && found->is_string() ? found->get<std::string>() : "";
    };
    std::string kind = member(object, "kind");
    std::string nameSpace;
    std::string name;
    if (object.is_object()) {
        if (auto metadata = object.find("metadata"); metadata != object.end()) {
            nameSpace = member(*metadata, "namespace");
            name = member(*metadata, "name");
        }
    }
    // Gives for example "Pod prod/web", "Node n1" without a namespace, or "object (unnamed)" when
    // nothing usable is found. It does not raise on odd shapes, so it can serve in error messages
    // about them.
    std::string out = kind.empty() ? "object" : kind;
    out += ' ';
    if (!nameSpace.empty()) {
        out += nameSpace + "/";
    }
    out += name.empty() ? "(unnamed)" : name;
    return out;
}

} // namespace kelpforge::core::service::alveolus
