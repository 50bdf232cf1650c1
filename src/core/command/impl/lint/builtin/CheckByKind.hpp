#pragma once

#include "core/command/impl/lint/SynchronousLintingCheck.hpp"
#include "logging/TavoroLogger.hpp"

#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// A rule for a fixed set of document kinds.
class CheckByKind : public SynchronousLintingCheck {
public:
    explicit CheckByKind(std::set<std::string> supportedKinds)
        : supportedKinds_(std::move(supportedKinds)) {}

    // True when the document's kind is supported; a failure while reading it gives false.
    bool accept(const LintableDescriptor& descriptor) override;

    const std::set<std::string>& supportedKinds() const { return supportedKinds_; }

protected:
    // The full class name of the concrete rule, which names its log channel.
    virtual std::string_view className() const = 0;
    // Looked up on each call, so a rule holds no logger state of its own.
    std::shared_ptr<logging::TavoroLogger> lazyLogger() const;

private:
    std::set<std::string> supportedKinds_;
};

} // namespace kelpforge::core::command::impl::lint::builtin
