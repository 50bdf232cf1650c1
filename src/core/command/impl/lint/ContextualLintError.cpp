/*
 * Extends the identity, hash and printed form of a lint finding with its alveolus and descriptor
 * names, each method building on the LintError result.
 */
#include "core/command/impl/lint/ContextualLintError.hpp"

#include "core/util/Hashing.hpp"

namespace kelpforge::core::command::impl::lint {

bool ContextualLintError::equals(const LintError& other) const {
    if (!LintError::equals(other)) {
        return false; // also rejects a plain LintError: the concrete types differ
    }
    // The cast relies on the base check above, which only lets an object of this same class
    // through.
    const auto& contextual = static_cast<const ContextualLintError&>(other);
    return alveolus_ == contextual.alveolus_ && descriptor_ == contextual.descriptor_;
}

int32_t ContextualLintError::hashCode() const {
    return util::hashing::combine(LintError::hashCode(), alveolus_, descriptor_);
}

std::string ContextualLintError::toString() const {
    return "ContextualLintError(super=" + LintError::toString() + ", alveolus=" + alveolus_ +
           ", descriptor=" + descriptor_ + ")";
}

} // namespace kelpforge::core::command::impl::lint
