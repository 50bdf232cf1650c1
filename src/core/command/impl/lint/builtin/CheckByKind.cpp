/*
 * Decides by kind whether a rule takes a document, and provides shared kind sets and the rule's
 * logger.
 */
#include "core/command/impl/lint/builtin/CheckByKind.hpp"

#include "logging/TavoroLoggers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

bool CheckByKind::accept(const LintableDescriptor& descriptor) {
    try {
        return supportedKinds_->count(descriptor.kind()) > 0;
    } catch (...) {
        return false;
    }
}

// The set is built on the first call; copies of the returned pointer share it, so rules do not
// each hold their own.
const CheckByKind::Kinds& CheckByKind::deploymentOnly() {
    static const Kinds kinds = kindsOf({"Deployment"});
    return kinds;
}

const CheckByKind::Kinds& CheckByKind::deploymentAndDeploymentConfig() {
    static const Kinds kinds = kindsOf({"Deployment", "DeploymentConfig"});
    return kinds;
}

std::shared_ptr<logging::TavoroLogger> CheckByKind::lazyLogger() const {
    return logging::TavoroLoggers::getLogger(className());
}

} // namespace kelpforge::core::command::impl::lint::builtin
