#pragma once

#include "core/command/impl/lint/SynchronousLintingCheck.hpp"
#include "logging/TavoroLogger.hpp"

#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// A rule for a fixed set of document kinds.
class CheckByKind : public SynchronousLintingCheck {
public:
    // A kind set that rules share rather than copy: the built-in rules keep theirs in tables
    // made once, as every run creates every rule.
    using Kinds = std::shared_ptr<const std::set<std::string>>;

    explicit CheckByKind(std::set<std::string> supportedKinds)
        : CheckByKind(std::make_shared<const std::set<std::string>>(std::move(supportedKinds))) {}
    explicit CheckByKind(Kinds supportedKinds) : supportedKinds_(std::move(supportedKinds)) {}

    // A set of its own, for a rule's table made once.
    static Kinds kindsOf(std::initializer_list<std::string> kinds) {
        return std::make_shared<const std::set<std::string>>(kinds);
    }
    // Shares a set that lives as long as the program, without owning or copying it.
    static Kinds shared(const std::set<std::string>& kinds) { return {Kinds(), &kinds}; }
    // The kind sets several rules read, each made once.
    static const Kinds& deploymentOnly();                // Deployment
    static const Kinds& deploymentAndDeploymentConfig(); // Deployment, DeploymentConfig

    // True when the document's kind is supported; a failure while reading it gives false.
    bool accept(const LintableDescriptor& descriptor) override;

    const std::set<std::string>& supportedKinds() const { return *supportedKinds_; }

protected:
    // The full class name of the concrete rule, which names its log channel.
    virtual std::string_view className() const = 0;
    // Looked up on each call, so a rule holds no logger state of its own.
    std::shared_ptr<logging::TavoroLogger> lazyLogger() const;

private:
    Kinds supportedKinds_;
};

} // namespace kelpforge::core::command::impl::lint::builtin
