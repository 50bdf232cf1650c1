/*
 * Checks a single value in a document, found by a JSON pointer that depends on the document's
 * kind. validateSync() picks the pointer from the table, resolves it and hands the value to
 * doValidate(); an absent value goes to missing(), unless the rule ignores that. An optional
 * condition for each kind can switch the rule off for a document. Pointer texts are checked at
 * construction but compiled on first use, and the tables can be shared between rules.
 */
#include "core/command/impl/lint/builtin/CheckValue.hpp"

#include <utility>

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

// The result points into the document, so it is valid only as long as the document is.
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

// No conditions become a null pointer, which is what shouldSkip() tests for.
CheckValue::SharedConditions share(CheckValue::Conditions conditions) {
    if (!conditions) {
        return nullptr;
    }
    return std::make_shared<const std::map<std::string, CheckValue::Condition>>(
        std::move(*conditions));
}

} // namespace

// The text is stored first and base_ refers to the stored copy, so the pointer does not depend on
// the caller's string.
CheckValue::Ptr::Ptr(std::string text) : owned_(std::move(text)), base_(owned_) {
    json::JsonPointer::check(base_);
}

CheckValue::Ptr::Ptr(std::string_view base, std::string_view suffix)
    : base_(base), suffix_(suffix) {
    // Two pointers joined make a pointer.
    json::JsonPointer::check(base_);
    json::JsonPointer::check(suffix_);
}

// Joins base and suffix on the first call: "/spec" and "/hostPID" become "/spec/hostPID". Later
// calls return the stored result.
const json::JsonPointer& CheckValue::Ptr::compiled() const {
    compiledOnce_.run([this] {
        std::string text;
        text.reserve(base_.size() + suffix_.size());
        text.append(base_).append(suffix_);
        compiled_.emplace(text);
    });
    return *compiled_;
}

// Entries are built from the table's own copy of the map, so the caller's map may go away
// afterwards.
CheckValue::PointerTable::PointerTable(const Pointers& pointers)
    : owned_(pointers), entries_(std::make_unique<std::optional<Entry>[]>(owned_.size())) {
    for (const auto& [kind, text] : owned_) {
        add(kind, text, {});
    }
}

// Kinds without a base get no entry, so kinds.size() is an upper limit and size_ tells how many
// slots are filled.
CheckValue::PointerTable::PointerTable(const std::set<std::string>& kinds, const Pointers& bases,
                                       std::string_view suffix)
    : entries_(std::make_unique<std::optional<Entry>[]>(kinds.size())) {
    for (const auto& kind : kinds) {
        auto base = bases.find(kind);
        if (base != bases.end()) {
            add(kind, base->second, suffix);
        }
    }
}

CheckValue::PointerTable::PointerTable(const std::set<std::string>& kinds, std::string_view pointer)
    : entries_(std::make_unique<std::optional<Entry>[]>(kinds.size())) {
    for (const auto& kind : kinds) {
        add(kind, pointer, {});
    }
}

void CheckValue::PointerTable::add(std::string_view kind, std::string_view base,
                                   std::string_view suffix) {
    // Nothing checks the capacity here, so a constructor must allocate at least as many slots as
    // it adds.
    entries_[size_].emplace(kind, base, suffix);
    ++size_;
}

const CheckValue::Ptr* CheckValue::PointerTable::find(std::string_view kind) const {
    for (size_t i = 0; i < size_; ++i) {
        if (entries_[i]->kind == kind) {
            return &entries_[i]->pointer;
        }
    }
    return nullptr;
}

CheckValue::CheckValue(std::set<std::string> kinds, const Pointers& pointers, bool ignoreIfMissing)
    : CheckValue(std::move(kinds), pointers, std::nullopt, ignoreIfMissing) {}

CheckValue::CheckValue(std::set<std::string> kinds, const Pointers& pointers, Conditions conditions)
    : CheckValue(std::move(kinds), pointers, std::move(conditions), false) {}

CheckValue::CheckValue(std::set<std::string> kinds, const Pointers& pointers, Conditions conditions,
                       bool ignoreIfMissing)
    : CheckValue(std::make_shared<const std::set<std::string>>(std::move(kinds)), table(pointers),
                 share(std::move(conditions)), ignoreIfMissing) {}

CheckValue::CheckValue(Kinds kinds, SharedPointers pointers, SharedConditions conditions,
                       bool ignoreIfMissing)
    : CheckByKind(std::move(kinds)), pointers_(std::move(pointers)),
      conditions_(std::move(conditions)), ignoreIfMissing_(ignoreIfMissing) {}

std::vector<LintError> CheckValue::validateSync(const LintableDescriptor& descriptor) {
    std::string kind = descriptor.kind();
    const Ptr* ptr = pointers_->find(kind);
    if (!ptr) {
        return {}; // a kind the rule does not read
    }
    const json::Json* value = resolve(ptr->compiled(), descriptor.json());
    if (!value) {
        // The condition has not been consulted yet at this point; missing() does that itself
        // before it reports.
        return ignoreIfMissing_ ? std::vector<LintError>{} : missing(kind, *ptr, descriptor);
    }
    try {
        if (conditions_ && shouldSkip(kind, descriptor)) {
            return {};
        }
        return doValidate(descriptor, *value);
    } catch (const Deferred& deferred) {
        // Rethrown from inside a handler, the carried failure leaves the method and is not caught
        // by the catch-all below, which turns other failures into a missing-value error.
        std::rethrow_exception(deferred.failure);
    } catch (...) {
        return missing(kind, *ptr, descriptor);
    }
}

// True means the rule does not apply. A kind without a condition is never skipped, and a condition
// whose test returns true keeps the rule active.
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
        const json::Json* value =
            c.pointer ? resolve(c.pointer->compiled(), descriptor.json()) : nullptr;
        // The test receives a null pointer when the condition has no pointer or its value is
        // absent. If that makes it throw, it is asked again with a JSON null.
        return !c.test(value);
    } catch (...) {
        try {
            return !c.test(&null);
        } catch (...) {
            return true; // a test that cannot judge even a null never applies the rule
        }
    }
}

// Reports the absent value unless the condition or ignoreError() rules it out; the condition is
// asked first.
std::vector<LintError> CheckValue::missing(const std::string& kind, const Ptr& pointer,
                                           const LintableDescriptor& descriptor) const {
    if (shouldSkip(kind, descriptor) || ignoreError(descriptor)) {
        return {};
    }
    return {LintError(LintError::LintLevel::ERROR,
                      "No '" + pointer.text() + "' in '" + descriptor.descriptor() + "'")};
}

} // namespace kelpforge::core::command::impl::lint::builtin
