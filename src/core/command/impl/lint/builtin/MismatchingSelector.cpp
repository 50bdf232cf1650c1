/*
 * Checks that each text label a deployment's selector asks for is present with the same value in
 * its pod template. doValidate() receives the whole /spec, walks down to the two label maps and
 * stops with an error at the first absent level. A level of the wrong type raises a
 * MemberTypeError instead.
 */
#include "core/command/impl/lint/builtin/MismatchingSelector.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

// Made once, shared by every instance.

const CheckValue::SharedPointers& specPointers() {
    static const auto pointers =
        CheckValue::table(*CheckByKind::deploymentAndDeploymentConfig(), "/spec");
    return pointers;
}

} // namespace

MismatchingSelector::MismatchingSelector()
    : Rule(deploymentAndDeploymentConfig(), specPointers(), nullptr, false) {}

std::string MismatchingSelector::description() const {
    return "Indicates when deployment selectors fail to match the pod template labels.";
}

std::string MismatchingSelector::remediation() const {
    return "Confirm that your deployment selector correctly matches the labels in its pod "
           "template.";
}

std::vector<LintError> MismatchingSelector::doValidate(const LintableDescriptor& descriptor,
                                                       const json::Json& value) {
    // Every finding of this rule is a single error, so each early exit returns a list of one.
    auto stop = [](const std::string& message) {
        return std::vector<LintError>{LintError(LintError::LintLevel::ERROR, message)};
    };
    const json::Json& spec = JsonMembers::asObject(value, "spec");
    const json::Json* selector = JsonMembers::object(spec, "selector");
    if (!selector) {
        return stop("No /spec/selector found");
    }
    // A DeploymentConfig's selector is the label map itself.
    const json::Json* expected = selector;
    // A Deployment nests its label map one level deeper, under matchLabels.
    if (descriptor.kind() == "Deployment") {
        expected = JsonMembers::object(*selector, "matchLabels");
        if (!expected) {
            return stop("No /spec/selector/matchLabels found");
        }
    }
    const json::Json* podTemplate = JsonMembers::object(spec, "template");
    if (!podTemplate) {
        return stop("No /spec/template found");
    }
    const json::Json* metadata = JsonMembers::object(*podTemplate, "metadata");
    if (!metadata) {
        return stop("No /spec/template/metadata found");
    }
    const json::Json* labels = JsonMembers::object(*metadata, "labels");
    if (!labels) {
        return stop("No /spec/template/metadata/labels found");
    }
    std::string missing;
    for (auto it = expected->begin(); it != expected->end(); ++it) {
        // Values that are not text are left out of the comparison; get<std::string>() below would
        // throw on them.
        if (!it->is_string()) {
            continue;
        }
        auto label = labels->find(it.key());
        // Extra template labels do no harm. With app=web and tier=db expected and only app=web
        // present, missing becomes "tier=db". Values compare as JSON, so the text "1" does not
        // match the number 1.
        if (label == labels->end() || *label != *it) {
            missing += (missing.empty() ? "" : ", ") + it.key() + "=" + it->get<std::string>();
        }
    }
    if (missing.empty()) {
        return {};
    }
    return stop("Selector does not match pod template, missing expected labels: {" + missing + "}");
}

} // namespace kelpforge::core::command::impl::lint::builtin
