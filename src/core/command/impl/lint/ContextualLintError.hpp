#pragma once

#include "core/command/impl/lint/LintError.hpp"

#include <string>

namespace kelpforge::core::command::impl::lint {

// A finding of the after-all pass, which names the alveolus and descriptor it belongs to.
class ContextualLintError : public LintError {
public:
    ContextualLintError(LintLevel level, std::string message, std::string alveolus,
                        std::string descriptor)
        : LintError(level, std::move(message)), alveolus_(std::move(alveolus)),
          descriptor_(std::move(descriptor)) {}

    const std::string& alveolus() const { return alveolus_; }
    const std::string& descriptor() const { return descriptor_; }

    bool equals(const LintError& other) const override;
    int32_t hashCode() const override;
    std::string toString() const override;

private:
    std::string alveolus_;
    std::string descriptor_;
};

} // namespace kelpforge::core::command::impl::lint
