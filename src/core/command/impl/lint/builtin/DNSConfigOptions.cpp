/*
 * Looks through a pod spec's dnsConfig options for an ndots entry that is low enough, and returns
 * one warning for the whole document if there is none. CheckValue finds the options list through
 * the shared pod-spec table and passes it to doValidate(), which uses toInt32() to read each ndots
 * value strictly.
 */
#include "core/command/impl/lint/builtin/DNSConfigOptions.hpp"

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/JsonMembers.hpp"

#include <charconv>
#include <cstdint>

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

// A decimal 32-bit integer with an optional sign, nothing else around it.
std::optional<int32_t> toInt32(const std::string& text) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (begin != end && *begin == '+') {
        ++begin; // from_chars takes a minus only
        // from_chars would accept the minus left in "+-5" and read -5, so a second sign is refused
        // here.
        if (begin != end && (*begin == '-' || *begin == '+')) {
            return std::nullopt;
        }
    }
    int32_t value = 0;
    auto [last, error] = std::from_chars(begin, end, value);
    // Rejects trailing text such as "2x", numbers outside the 32-bit range and empty text.
    if (error != std::errc() || last != end || begin == end) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// With no conditions and missing values not ignored, a pod spec without dnsConfig options is
// reported by CheckValue and doValidate() is not reached.
DNSConfigOptions::DNSConfigOptions()
    : Rule(ContainerValueValidator::runnableKinds(),
           ContainerValueValidator::runnablePodSpecTable("/dnsConfig/options"), nullptr, false) {}

std::string DNSConfigOptions::description() const {
    return "Alert on deployments that have no specified dnsConfig options";
}

std::string DNSConfigOptions::remediation() const {
    return "Set dnsConfig options in the Pod's spec to ensure the expected DNS "
           "setting on the Pod.\n"
           "Refer to "
           "https://kubernetes.io/docs/concepts/services-networking/dns-pod-service/"
           "#pod-dns-config for details.";
}

std::vector<LintError> DNSConfigOptions::doValidate(const LintableDescriptor& descriptor,
                                                    const json::Json& value) {
    (void)descriptor;
    const LintError finding(LintError::LintLevel::WARNING, "No ndots configuration for pod(s)");
    if (!value.is_array()) {
        return {finding};
    }
    bool satisfied = false;
    for (const auto& element : value) {
        const json::Json& option = JsonMembers::asObject(element, "option");
        if (JsonMembers::text(option, "name") != "ndots") {
            continue;
        }
        const json::Json* ndots = option.contains("value") ? &option["value"] : nullptr;
        // An absent value, or one that is not a JSON string, counts as "5" and so does not satisfy
        // the rule; an unquoted 2 is such a case.
        std::string text = ndots && ndots->is_string() ? ndots->get<std::string>() : "5";
        auto number = toInt32(text);
        // A value that is no integer is taken as set on purpose.
        if (!number || *number < 3) {
            satisfied = true;
        }
    }
    return satisfied ? std::vector<LintError>{} : std::vector<LintError>{finding};
}

} // namespace kelpforge::core::command::impl::lint::builtin
