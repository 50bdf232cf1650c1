/*
 * Declares a stateless container rule on image tags, which widens the base's scope to init
 * containers and judges one container at a time.
 */
#pragma once

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "no-latest": Every container image carries a tag other than latest.
class NoLatestImage : public Rule<NoLatestImage, ContainerValueValidator> {
public:
    static constexpr std::string_view kName = "no-latest";
    static constexpr std::string_view kTypeName = "NoLatestImage";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.NoLatestImage";

    NoLatestImage();

    std::string description() const override;
    std::string remediation() const override;

    using ContainerValueValidator::validate;

protected:
    // Init containers pull images too, so they are opted in here.
    bool supportsInitContainers() const override { return true; }
    // Hides the base's validate overloads by name, which is why the using-declaration above brings
    // them back.
    std::vector<LintError> validate(const json::Json& container,
                                    const LintableDescriptor& descriptor) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
