#pragma once

#include "core/configuration/Conversions.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kelpforge::core::command::impl::lint {

// One finding of a lint rule: an immutable value of a severity and a complete message.
class LintError {
public:
    // The severity; the numbers order the levels (OFF is 100, above every finding's level).
    enum class LintLevel { INFO, WARNING, ERROR, OFF };

    LintError(LintLevel level, std::string message) : level_(level), message_(std::move(message)) {}
    virtual ~LintError() = default;
    LintError(const LintError&) = default;
    LintError& operator=(const LintError&) = default;
    LintError(LintError&&) = default;
    LintError& operator=(LintError&&) = default;

    LintLevel level() const { return level_; }
    const std::string& message() const { return message_; }

    // Equal only to a finding of the same concrete type with equal fields.
    virtual bool equals(const LintError& other) const;
    virtual int32_t hashCode() const;
    virtual std::string toString() const;

    friend bool operator==(const LintError& a, const LintError& b) { return a.equals(b); }

private:
    LintLevel level_;
    std::string message_;
};

// The constant's number: INFO 10, WARNING 20, ERROR 30, OFF 100.
int getLevel(LintError::LintLevel level);
// The SARIF level name: "note", "warning", "error", and "note" for OFF.
std::string_view getSarifLevel(LintError::LintLevel level);
// The constant's name, also its text form.
std::string_view toString(LintError::LintLevel level);
std::string_view description(LintError::LintLevel level);

} // namespace kelpforge::core::command::impl::lint

template <>
struct kelpforge::core::configuration::EnumNames<
    kelpforge::core::command::impl::lint::LintError::LintLevel> {
    using LintLevel = kelpforge::core::command::impl::lint::LintError::LintLevel;
    static constexpr std::pair<std::string_view, LintLevel> kNames[] = {
        {"INFO", LintLevel::INFO},
        {"WARNING", LintLevel::WARNING},
        {"ERROR", LintLevel::ERROR},
        {"OFF", LintLevel::OFF}};
};
