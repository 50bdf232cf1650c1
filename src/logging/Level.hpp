#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelpforge::logging {

// A named severity; levels compare by value only.
class Level {
public:
    constexpr Level(std::string_view name, int32_t value) : name_(name), value_(value) {}

    constexpr std::string_view name() const { return name_; }
    constexpr int32_t value() const { return value_; }
    constexpr bool operator==(const Level& other) const { return value_ == other.value_; }

    // True when a record of this level passes the threshold: at least its value, and the
    // threshold is not OFF (so OFF stops even an OFF record).
    constexpr bool passes(const Level& threshold) const {
        return value_ >= threshold.value_ && threshold.value_ != INT32_MAX;
    }

    // Known level by exact name, else by decimal value (a new level is added for an unknown
    // value and stays known). Throws InvalidArgumentError "Bad level \"<text>\"".
    static Level parse(std::string_view text);

    static const Level OFF;
    static const Level SEVERE;
    static const Level WARNING;
    static const Level INFO;
    static const Level CONFIG;
    static const Level FINE;
    static const Level FINER;
    static const Level FINEST;
    static const Level ALL;

private:
    // Points at a literal or at the level table, which never frees a name.
    std::string_view name_;
    int32_t value_;
};

inline constexpr Level Level::OFF{"OFF", INT32_MAX};
inline constexpr Level Level::SEVERE{"SEVERE", 1000};
inline constexpr Level Level::WARNING{"WARNING", 900};
inline constexpr Level Level::INFO{"INFO", 800};
inline constexpr Level Level::CONFIG{"CONFIG", 700};
inline constexpr Level Level::FINE{"FINE", 500};
inline constexpr Level Level::FINER{"FINER", 400};
inline constexpr Level Level::FINEST{"FINEST", 300};
inline constexpr Level Level::ALL{"ALL", INT32_MIN};

} // namespace kelpforge::logging
