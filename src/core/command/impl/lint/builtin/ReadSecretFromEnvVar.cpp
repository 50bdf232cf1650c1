/*
 * Reports the environment variables of a container that take their value from a secret key.
 * validate walks the env array and adds one error per matching entry, so the errors follow the
 * order of the array. A container without env yields an empty result.
 */
#include "core/command/impl/lint/builtin/ReadSecretFromEnvVar.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

ReadSecretFromEnvVar::ReadSecretFromEnvVar() = default;

std::string ReadSecretFromEnvVar::description() const {
    return "Indicates when a deployment reads secret from environment variables.\n"
           "CIS Benchmark 5.4.1: \"Prefer using secrets as files over secrets as environment "
           "variables. \"";
}

std::string ReadSecretFromEnvVar::remediation() const {
    return "If possible, rewrite application code to read secrets from mounted secret files, "
           "rather than from environment variables.\n"
           "Refer to https://kubernetes.io/docs/concepts/configuration/secret/#using-secrets for "
           "details.";
}

std::vector<LintError> ReadSecretFromEnvVar::validate(const json::Json& container,
                                                      const LintableDescriptor& descriptor) {
    (void)descriptor;
    const json::Json* env = JsonMembers::array(container, "env");
    std::vector<LintError> out;
    if (env) {
        for (const auto& element : *env) {
            const json::Json& entry = JsonMembers::asObject(element, "env entry");
            const json::Json* valueFrom = JsonMembers::object(entry, "valueFrom");
            // The presence of secretKeyRef is enough; what it refers to is not examined. If
            // DB_PASS uses secretKeyRef, LOG_LEVEL uses configMapKeyRef and MODE has a plain
            // value, only DB_PASS is reported.
            if (valueFrom && JsonMembers::has(*valueFrom, "secretKeyRef")) {
                out.emplace_back(LintError::LintLevel::ERROR, "Secret read from env for '" +
                                                                  JsonMembers::text(entry, "name") +
                                                                  "' environment variable");
            }
        }
    }
    return out;
}

} // namespace kelpforge::core::command::impl::lint::builtin
