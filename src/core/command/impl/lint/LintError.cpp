/*
 * Gives a lint finding its value behaviour and maps a level to its number, its SARIF word and its
 * texts. The level functions are switches without a default label, so each ends in a return that
 * answers a value outside the enumerators as it answers OFF.
 */
#include "core/command/impl/lint/LintError.hpp"

#include "core/util/Hashing.hpp"

#include <typeinfo>

namespace kelpforge::core::command::impl::lint {

// Comparing the dynamic types keeps equality symmetric when a subclass overrides this with more
// fields: a plain finding must not equal a richer one that merely shares its level and message.
bool LintError::equals(const LintError& other) const {
    return typeid(*this) == typeid(other) && level_ == other.level_ && message_ == other.message_;
}

int32_t LintError::hashCode() const {
    // Hashes the same two fields that equality reads, so equal findings hash alike. The lint::
    // prefix is needed because the member toString() hides the free function.
    return util::hashing::combine(std::string(lint::toString(level_)), message_);
}

std::string LintError::toString() const {
    return "LintError(level=" + std::string(lint::toString(level_)) + ", message=" + message_ + ")";
}

int getLevel(LintError::LintLevel level) {
    switch (level) {
    case LintError::LintLevel::INFO:
        return 10;
    case LintError::LintLevel::WARNING:
        return 20;
    case LintError::LintLevel::ERROR:
        return 30;
    case LintError::LintLevel::OFF:
        return 100;
    }
    return 100;
}

std::string_view getSarifLevel(LintError::LintLevel level) {
    switch (level) {
    case LintError::LintLevel::WARNING:
        return "warning";
    case LintError::LintLevel::ERROR:
        return "error";
    // INFO and OFF share one word, so a level cannot be recovered from its SARIF text.
    case LintError::LintLevel::INFO:
    case LintError::LintLevel::OFF:
        return "note";
    }
    return "note";
}

std::string_view toString(LintError::LintLevel level) {
    switch (level) {
    case LintError::LintLevel::INFO:
        return "INFO";
    case LintError::LintLevel::WARNING:
        return "WARNING";
    case LintError::LintLevel::ERROR:
        return "ERROR";
    case LintError::LintLevel::OFF:
        return "OFF";
    }
    return "OFF";
}

std::string_view description(LintError::LintLevel level) {
    switch (level) {
    case LintError::LintLevel::INFO:
        return "Info level";
    case LintError::LintLevel::WARNING:
        return "Warning level";
    case LintError::LintLevel::ERROR:
        return "Error level";
    case LintError::LintLevel::OFF:
        return "Off level";
    }
    return "Off level";
}

} // namespace kelpforge::core::command::impl::lint
