#pragma once

#include "core/command/impl/lint/builtin/CheckByKind.hpp"
#include "core/json/JsonPointer.hpp"

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelpforge::core::command::impl::lint::builtin {

// A rule that reads one JSON Pointer per kind and judges the value found there. A pointer that
// leads nowhere, or a failure while the rule judges the value, becomes one ERROR finding
// "No '<pointer>' in '<descriptor>'" unless the rule ignores missing values, a condition skips the
// document or ignoreError() says so. Parts of a judgement wrapped in lazily() are not turned into
// that finding: their failure fails the rule's result for the document.
class CheckValue : public CheckByKind {
public:
    // A pointer, kept as written for messages and compiled once.
    struct Ptr {
        explicit Ptr(const std::string& text) : text(text), compiled(text) {}
        std::string text;
        json::JsonPointer compiled;
    };

    // When a rule applies to a kind: the test on the value at the pointer (given no value when
    // there is no pointer or it leads nowhere, a JSON null when resolving fails).
    struct Condition {
        Condition(std::optional<std::string> pointerText,
                  std::function<bool(const json::Json*)> test)
            : pointerText(std::move(pointerText)), test(std::move(test)) {
            if (this->pointerText) {
                pointer.emplace(*this->pointerText);
            }
        }
        std::optional<std::string> pointerText;
        std::function<bool(const json::Json*)> test;
        std::optional<json::JsonPointer> pointer;
    };

    using Pointers = std::map<std::string, std::string>;
    using Conditions = std::optional<std::map<std::string, Condition>>;

    CheckValue(std::set<std::string> kinds, const Pointers& pointers, bool ignoreIfMissing);
    CheckValue(std::set<std::string> kinds, const Pointers& pointers, Conditions conditions);
    CheckValue(std::set<std::string> kinds, const Pointers& pointers, Conditions conditions,
               bool ignoreIfMissing);

    std::vector<LintError> validateSync(const LintableDescriptor& descriptor) override;

protected:
    virtual std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                              const json::Json& value) = 0;
    virtual bool ignoreError(const LintableDescriptor& descriptor) const {
        (void)descriptor;
        return false;
    }

    // Runs a part of the judgement whose failure must reach the lint command as the rule's
    // failure rather than become the framework's finding.
    template <class F>
    static auto lazily(F&& part) -> decltype(part()) {
        try {
            return part();
        } catch (...) {
            throw Deferred{std::current_exception()};
        }
    }

    const std::map<std::string, Ptr>& pointers() const { return pointers_; }

private:
    struct Deferred {
        std::exception_ptr failure;
    };

    bool shouldSkip(const std::string& kind, const LintableDescriptor& descriptor) const;
    std::vector<LintError> missing(const std::string& kind, const Ptr& pointer,
                                   const LintableDescriptor& descriptor) const;

    std::map<std::string, Ptr> pointers_;
    Conditions conditions_;
    bool ignoreIfMissing_;
};

} // namespace kelpforge::core::command::impl::lint::builtin
