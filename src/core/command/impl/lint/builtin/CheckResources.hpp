#pragma once

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"

#include <string>

namespace kelpforge::core::command::impl::lint::builtin {

// Every regular container of a workload sets resources.<type>.<resource> to something other than
// a number below 1.
class CheckResources : public ContainerValueValidator {
public:
    // resource: "cpu" or "memory"; type: "limits" or "requests".
    CheckResources(std::string resource, std::string type)
        : resource_(std::move(resource)), type_(std::move(type)) {}

    std::string description() const override;
    std::string name() const override;
    std::string remediation() const override;

    using ContainerValueValidator::validate;

protected:
    std::vector<LintError> validate(const json::Json& container,
                                    const LintableDescriptor& descriptor) override;

private:
    std::string resource_;
    std::string type_;
};

} // namespace kelpforge::core::command::impl::lint::builtin
