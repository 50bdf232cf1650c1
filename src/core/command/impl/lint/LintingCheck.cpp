/*
 * Builds the view of a document that rules read and answers its common questions without making
 * each rule check JSON types. An absent member reads as an empty text, while a metadata of the
 * wrong type raises an error. That error refers to the node inside the shared document, so the
 * node's place can later be found by address.
 */
#include "core/command/impl/lint/LintingCheck.hpp"

#include "core/command/impl/lint/MemberTypeError.hpp"

namespace kelpforge::core::command::impl::lint {

LintingCheck::LintableDescriptor::LintableDescriptor(std::string alveolus, std::string descriptor,
                                                     json::Json json)
    : LintableDescriptor(std::move(alveolus), std::move(descriptor),
                         std::make_shared<const json::Json>(std::move(json))) {}

LintingCheck::LintableDescriptor::LintableDescriptor(std::string alveolus, std::string descriptor,
                                                     std::shared_ptr<const json::Json> json)
    : alveolus_(std::move(alveolus)), descriptor_(std::move(descriptor)), json_(std::move(json)) {
    // A null pointer becomes a JSON null document, which lets json() and the readers below
    // dereference without a check.
    if (!json_) {
        json_ = std::make_shared<const json::Json>();
    }
}

std::string LintingCheck::LintableDescriptor::kind() const {
    // A document that is not an object, or a kind that is not a string, gives "" and does not
    // throw.
    if (json_->is_object()) {
        auto it = json_->find("kind");
        if (it != json_->end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return "";
}

std::string LintingCheck::LintableDescriptor::metadataText(const char* member) const {
    if (!json_->is_object()) {
        return "";
    }
    auto metadata = json_->find("metadata");
    if (metadata == json_->end()) {
        return "";
    }
    // A bare `metadata:` in YAML is present but null, so it throws here, whereas a document
    // without the member returned "" above.
    if (!metadata->is_object()) {
        throw MemberTypeError(*metadata, "metadata", "an object");
    }
    auto it = metadata->find(member);
    return it != metadata->end() && it->is_string() ? it->get<std::string>() : "";
}

std::string LintingCheck::LintableDescriptor::name() const {
    return metadataText("name");
}

std::string LintingCheck::LintableDescriptor::namespace_() const {
    return metadataText("namespace");
}

} // namespace kelpforge::core::command::impl::lint
