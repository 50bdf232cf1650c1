/*
 * Declares a lint check built on CheckValue, so it implements doValidate, which is handed one JSON
 * value along with its descriptor, in place of validateSync. The kinds and the place of that value
 * are set in the constructor.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "writable-host-mount": Every host-path volume is reported, since containers may write to it.
class WritableHostPath : public Rule<WritableHostPath, CheckValue> {
public:
    static constexpr std::string_view kName = "writable-host-mount";
    static constexpr std::string_view kTypeName = "WritableHostPath";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.WritableHostPath";

    WritableHostPath();

    std::string description() const override;
    std::string remediation() const override;

protected:
    // Expects value to be the volumes array of a pod spec; the descriptor argument plays no part
    // in the result.
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
