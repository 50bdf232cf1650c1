#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "writable-host-mount": Every host-path volume is reported, since containers may write to it.
class WritableHostPath : public CheckValue {
public:
    static constexpr std::string_view kName = "writable-host-mount";
    static constexpr std::string_view kTypeName = "WritableHostPath";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.WritableHostPath";

    WritableHostPath();

    std::string description() const override;
    std::string name() const override { return std::string(kName); }
    std::string remediation() const override;

protected:
    std::string_view className() const override { return kClassName; }
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
