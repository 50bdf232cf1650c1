/*
 * Collects the containerPort numbers from 0 to 1024 that deployment containers declare and reports
 * each distinct one once. doValidate first gathers the ports of all containers into a set and then
 * turns the set into errors. Messages therefore come out in ascending port order, not in document
 * order.
 */
#include "core/command/impl/lint/builtin/PrivilegedPorts.hpp"

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/JsonMembers.hpp"

#include <cstdint>
#include <set>

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

// Made once, shared by every instance.

const CheckValue::SharedPointers& containersPointers() {
    // A function-local static is initialised on the first call, thread-safely by the language, so
    // the returned reference stays good for later instances.
    static const auto pointers = ContainerValueValidator::podSpecTable(
        *CheckByKind::deploymentAndDeploymentConfig(), "/containers");
    return pointers;
}

} // namespace

PrivilegedPorts::PrivilegedPorts()
    : Rule(deploymentAndDeploymentConfig(), containersPointers(), nullptr, true) {}

std::string PrivilegedPorts::description() const {
    return "Alert on deployments with privileged ports mapped in containers";
}

std::string PrivilegedPorts::remediation() const {
    return "Ensure privileged ports [0, 1024] are not mapped within containers.";
}

std::vector<LintError> PrivilegedPorts::doValidate(const LintableDescriptor& descriptor,
                                                   const json::Json& value) {
    (void)descriptor;
    const json::Json& containers = JsonMembers::asArray(value, "containers");
    return lazily([&] {
        std::set<int64_t> ports; // distinct and ascending
        for (const auto& element : containers) {
            const json::Json* declared =
                JsonMembers::array(JsonMembers::asObject(element, "container"), "ports");
            if (!declared) {
                continue;
            }
            for (const auto& entry : *declared) {
                // A missing containerPort becomes 10000, which lies outside the reported range, so
                // the entry is passed over.
                long double port =
                    JsonMembers::number(JsonMembers::asObject(entry, "port"), "containerPort")
                        .value_or(10000);
                // Both bounds are inclusive, and testing them before the cast ensures that the
                // value fits int64_t. Ports 443, 80, 8080 and 80 leave {80, 443} and so two
                // errors.
                if (port >= 0 && port <= 1024) {
                    ports.insert(static_cast<int64_t>(port));
                }
            }
        }
        std::vector<LintError> out;
        out.reserve(ports.size());
        for (int64_t port : ports) {
            out.emplace_back(LintError::LintLevel::ERROR,
                             "priviledged port used by container: " + std::to_string(port));
        }
        return out;
    });
}

} // namespace kelpforge::core::command::impl::lint::builtin
