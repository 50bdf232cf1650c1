/*
 * Warns when an object of one of six kinds has the apiVersion extensions/v1beta1. The kind set
 * feeds both the base's filter and the pointer table, and doValidate() compares the text found.
 */
#include "core/command/impl/lint/builtin/NoExtensionsV1Beta.hpp"

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

// Made on first use: runs that lint nothing never build it.
const std::set<std::string>& kinds() {
    // Being static, the set outlives each call, so handing out a reference to it is valid.
    static const std::set<std::string> kinds{"Ingress",   "ReplicaSet",    "Deployment",
                                             "DaemonSet", "NetworkPolicy", "PodSecurityPolicy"};
    return kinds;
}

// Made once, shared by every instance.
const CheckValue::SharedPointers& apiVersionOfEveryKind() {
    // Taken from the same set as the constructor's kinds, so a kind added there is covered in both
    // places.
    static const auto pointers = CheckValue::table(kinds(), "/apiVersion");
    return pointers;
}

} // namespace

NoExtensionsV1Beta::NoExtensionsV1Beta()
    : Rule(shared(kinds()), apiVersionOfEveryKind(), nullptr, false) {}

std::string NoExtensionsV1Beta::description() const {
    return "Indicates when objects use deprecated API versions under extensions/v1beta.";
}

std::string NoExtensionsV1Beta::remediation() const {
    return "Migrate using the apps/v1 API versions for the objects.\n"
           "Refer to https://kubernetes.io/blog/2019/07/18/api-deprecations-in-1-16/ for details.";
}

std::vector<LintError> NoExtensionsV1Beta::doValidate(const LintableDescriptor& descriptor,
                                                      const json::Json& value) {
    (void)descriptor;
    // The match is exact and case-sensitive: "apps/v1" passes, and so does a value that is not
    // text.
    if (value.is_string() && value.get<std::string>() == "extensions/v1beta1") {
        return {LintError(LintError::LintLevel::WARNING,
                          "'extensions/v1beta1' shouldn't be used anymore")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
