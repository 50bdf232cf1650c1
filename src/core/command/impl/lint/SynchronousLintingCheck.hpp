#pragma once

#include "core/command/impl/lint/LintingCheck.hpp"

#include <exception>
#include <string>
#include <vector>

namespace kelpforge::core::command::impl::lint {

// A rule that computes its findings on the calling thread; validate() and afterAll() hand them
// over as already completed results, and a raised error as an already failed one.
class SynchronousLintingCheck : public LintingCheck {
public:
    virtual std::vector<ContextualLintError> afterAllSync() { return {}; }
    virtual std::vector<LintError> validateSync(const LintableDescriptor& descriptor) = 0;

    lang::Future<std::vector<LintError>> validate(const LintableDescriptor& descriptor) override;
    lang::Future<std::vector<ContextualLintError>> afterAll() override;

    // The failure a rule hands to the lint command for a document: a MemberTypeError becomes an
    // InvalidArgumentError naming the rule, the descriptor, the alveolus and the member's place in
    // the document (the MemberTypeError as its cause); any other error is returned unchanged.
    static std::exception_ptr failureIn(const std::string& rule,
                                        const LintableDescriptor& descriptor,
                                        std::exception_ptr error);
    // The same for a judgement that read several documents: the one holding the member is named
    // (the first when none does).
    static std::exception_ptr failureIn(const std::string& rule,
                                        const std::vector<const LintableDescriptor*>& documents,
                                        std::exception_ptr error);
};

} // namespace kelpforge::core::command::impl::lint
