#include "core/command/impl/lint/builtin/CheckValue.hpp"

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

const json::Json* resolve(const json::JsonPointer& pointer, const json::Json& document) {
    try {
        if (document.contains(pointer.pointer())) {
            return &document.at(pointer.pointer());
        }
    } catch (const json::Json::exception&) {
        // an array index that is not a number leads nowhere
    }
    return nullptr;
}

std::map<std::string, CheckValue::Ptr> compile(const CheckValue::Pointers& pointers) {
    std::map<std::string, CheckValue::Ptr> out;
    for (const auto& [kind, text] : pointers) {
        out.emplace(kind, CheckValue::Ptr(text));
    }
    return out;
}

} // namespace

CheckValue::CheckValue(std::set<std::string> kinds, const Pointers& pointers, bool ignoreIfMissing)
    : CheckValue(std::move(kinds), pointers, std::nullopt, ignoreIfMissing) {}

CheckValue::CheckValue(std::set<std::string> kinds, const Pointers& pointers, Conditions conditions)
    : CheckValue(std::move(kinds), pointers, std::move(conditions), false) {}

CheckValue::CheckValue(std::set<std::string> kinds, const Pointers& pointers, Conditions conditions,
                       bool ignoreIfMissing)
    : CheckByKind(std::move(kinds)), pointers_(compile(pointers)),
      conditions_(std::move(conditions)), ignoreIfMissing_(ignoreIfMissing) {}

std::vector<LintError> CheckValue::validateSync(const LintableDescriptor& descriptor) {
    std::string kind = descriptor.kind();
    auto ptr = pointers_.find(kind);
    if (ptr == pointers_.end()) {
        return {}; // a kind the rule does not read
    }
    const json::Json* value = resolve(ptr->second.compiled, descriptor.json());
    if (!value) {
        return ignoreIfMissing_ ? std::vector<LintError>{} : missing(kind, ptr->second, descriptor);
    }
    try {
        if (conditions_ && shouldSkip(kind, descriptor)) {
            return {};
        }
        return doValidate(descriptor, *value);
    } catch (const Deferred& deferred) {
        std::rethrow_exception(deferred.failure);
    } catch (...) {
        return missing(kind, ptr->second, descriptor);
    }
}

bool CheckValue::shouldSkip(const std::string& kind, const LintableDescriptor& descriptor) const {
    if (!conditions_) {
        return false;
    }
    auto condition = conditions_->find(kind);
    if (condition == conditions_->end()) {
        return false;
    }
    const Condition& c = condition->second;
    static const json::Json null;
    try {
        const json::Json* value = c.pointer ? resolve(*c.pointer, descriptor.json()) : nullptr;
        return !c.test(value);
    } catch (...) {
        try {
            return !c.test(&null);
        } catch (...) {
            return true; // a test that cannot judge even a null never applies the rule
        }
    }
}

std::vector<LintError> CheckValue::missing(const std::string& kind, const Ptr& pointer,
                                           const LintableDescriptor& descriptor) const {
    if (shouldSkip(kind, descriptor) || ignoreError(descriptor)) {
        return {};
    }
    return {LintError(LintError::LintLevel::ERROR,
                      "No '" + pointer.text + "' in '" + descriptor.descriptor() + "'")};
}

} // namespace kelpforge::core::command::impl::lint::builtin
