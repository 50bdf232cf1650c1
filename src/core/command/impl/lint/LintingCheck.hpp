#pragma once

#include "core/command/impl/lint/ContextualLintError.hpp"
#include "core/command/impl/lint/LintError.hpp"
#include "core/json/JsonRecord.hpp"
#include "core/lang/Future.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kelpforge::core::command::impl::lint {

// A lint rule. The lint command shares one object between every document of a run, possibly on
// several threads at once: accept() and validate() for each document, then afterAll() once, after
// every per-document call has completed.
class LintingCheck {
public:
    // One document of one descriptor, as a rule sees it. Immutable; copies share the document.
    class LintableDescriptor {
    public:
        LintableDescriptor(std::string alveolus, std::string descriptor, json::Json json);
        LintableDescriptor(std::string alveolus, std::string descriptor,
                           std::shared_ptr<const json::Json> json);

        // The name of the alveolus being linted.
        const std::string& alveolus() const { return alveolus_; }
        // The name of the manifest's descriptor entry the document comes from.
        const std::string& descriptor() const { return descriptor_; }
        const json::Json& json() const { return *json_; }

        // The "kind" text, else "".
        std::string kind() const;
        // "metadata"'s "name" and "namespace" texts, else ""; a "metadata" that is present but
        // not an object raises a MemberTypeError.
        std::string name() const;
        // NOLINTNEXTLINE(readability-identifier-naming): `namespace` is a keyword
        std::string namespace_() const;

    private:
        std::string metadataText(const char* member) const;

        std::string alveolus_;
        std::string descriptor_;
        std::shared_ptr<const json::Json> json_;
    };

    virtual ~LintingCheck() = default;

    virtual bool accept(const LintableDescriptor& descriptor) = 0;
    virtual std::string description() const = 0;
    // The rule's identifier: lower-case words joined by "-" for the built-in rules.
    virtual std::string name() const = 0;
    virtual std::string remediation() const = 0;
    // The findings for one document; a failure travels inside the result.
    virtual lang::Future<std::vector<LintError>> validate(const LintableDescriptor& descriptor) = 0;
    // The findings of the second pass; none by default.
    virtual lang::Future<std::vector<ContextualLintError>> afterAll() {
        return lang::Future<std::vector<ContextualLintError>>::completed({});
    }
};

} // namespace kelpforge::core::command::impl::lint
