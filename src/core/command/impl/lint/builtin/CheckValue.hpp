#pragma once

#include "core/command/impl/lint/builtin/CheckByKind.hpp"
#include "core/json/JsonPointer.hpp"
#include "core/util/Once.hpp"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::command::impl::lint::builtin {

// A rule that reads one JSON Pointer per kind and judges the value found there. A pointer that
// leads nowhere, or a failure while the rule judges the value, becomes one ERROR finding
// "No '<pointer>' in '<descriptor>'" unless the rule ignores missing values, a condition skips the
// document or ignoreError() says so. Parts of a judgement wrapped in lazily() are not turned into
// that finding: their failure fails the rule's result for the document.
class CheckValue : public CheckByKind {
public:
    // A pointer, kept as written for messages. Its text is put together and compiled once,
    // for the first document that needs it (safe from several threads at once): most runs meet
    // only a few of the kinds a rule knows, and every run creates every rule.
    class Ptr {
    public:
        // Both raise InvalidArgumentError for a text that is not a pointer, as compiling would.
        explicit Ptr(std::string text);
        // The base followed by the suffix, each a pointer of its own, both outliving the Ptr.
        Ptr(std::string_view base, std::string_view suffix);
        Ptr(const Ptr&) = delete;
        Ptr& operator=(const Ptr&) = delete;

        const std::string& text() const { return compiled().text(); }
        const json::JsonPointer& compiled() const;

    private:
        std::string owned_; // the text when given whole; base_ views it
        std::string_view base_;
        std::string_view suffix_;
        mutable util::Once compiledOnce_;
        mutable std::optional<json::JsonPointer> compiled_; // written once under compiledOnce_
    };

    // When a rule applies to a kind: the test on the value at the pointer (given no value when
    // there is no pointer or it leads nowhere, a JSON null when resolving fails).
    struct Condition {
        Condition(std::optional<std::string> pointerText,
                  std::function<bool(const json::Json*)> test)
            : pointerText(std::move(pointerText)), test(std::move(test)) {
            if (this->pointerText) {
                pointer = std::make_shared<const Ptr>(*this->pointerText);
            }
        }
        std::optional<std::string> pointerText;
        std::function<bool(const json::Json*)> test;
        std::shared_ptr<const Ptr> pointer; // null when there is no pointer text
    };

    using Pointers = std::map<std::string, std::string>;
    using Conditions = std::optional<std::map<std::string, Condition>>;

    // Kind -> pointer. Immutable but for each pointer's compiled form, so rules share tables
    // rather than copy them: the built-in rules make theirs once per program.
    class PointerTable {
    public:
        // Copies the texts.
        explicit PointerTable(const Pointers& pointers);
        // The texts below are viewed: they outlive the table (static tables, literals).
        // For each kind that has a base, the base followed by the suffix.
        PointerTable(const std::set<std::string>& kinds, const Pointers& bases,
                     std::string_view suffix);
        // One pointer for every kind.
        PointerTable(const std::set<std::string>& kinds, std::string_view pointer);
        PointerTable(const PointerTable&) = delete;
        PointerTable& operator=(const PointerTable&) = delete;

        // The pointer of the kind, else null.
        const Ptr* find(std::string_view kind) const;
        size_t count(std::string_view kind) const { return find(kind) ? 1 : 0; }

    private:
        struct Entry {
            Entry(std::string_view kind, std::string_view base, std::string_view suffix)
                : kind(kind), pointer(base, suffix) {}
            std::string_view kind;
            Ptr pointer;
        };

        void add(std::string_view kind, std::string_view base, std::string_view suffix);

        Pointers owned_; // what the entries view when the table was given texts
        // One block, made in place: a Ptr neither moves nor copies.
        std::unique_ptr<std::optional<Entry>[]> entries_; // NOLINT(*-avoid-c-arrays): sized once
        size_t size_ = 0;
    };
    using SharedPointers = std::shared_ptr<const PointerTable>;
    using SharedConditions = std::shared_ptr<const std::map<std::string, Condition>>;

    CheckValue(std::set<std::string> kinds, const Pointers& pointers, bool ignoreIfMissing);
    CheckValue(std::set<std::string> kinds, const Pointers& pointers, Conditions conditions);
    CheckValue(std::set<std::string> kinds, const Pointers& pointers, Conditions conditions,
               bool ignoreIfMissing);
    // Shares the tables as they are; conditions may be null (none at all).
    CheckValue(Kinds kinds, SharedPointers pointers, SharedConditions conditions,
               bool ignoreIfMissing);

    // A table of the given pointer texts.
    static SharedPointers table(const Pointers& pointers) {
        return std::make_shared<const PointerTable>(pointers);
    }
    // A table of one pointer for every kind, viewing both (they outlive it).
    static SharedPointers table(const std::set<std::string>& kinds, std::string_view pointer) {
        return std::make_shared<const PointerTable>(kinds, pointer);
    }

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

    const PointerTable& pointers() const { return *pointers_; }

private:
    struct Deferred {
        std::exception_ptr failure;
    };

    bool shouldSkip(const std::string& kind, const LintableDescriptor& descriptor) const;
    std::vector<LintError> missing(const std::string& kind, const Ptr& pointer,
                                   const LintableDescriptor& descriptor) const;

    SharedPointers pointers_;
    SharedConditions conditions_; // null: no conditions at all
    bool ignoreIfMissing_;
};

} // namespace kelpforge::core::command::impl::lint::builtin
