#pragma once

#include "logging/DateLayout.hpp"
#include "logging/Formatter.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::logging {

// Writes each record through a pattern of % items and literal text, parsed once:
// %d or %date with an optional {layout}, %level/%l, %logger/%c, %message/%m, %class/%C,
// %method/%M, %exception/%x, %threadName/%t, %threadId/%T, %uuid, %r (milliseconds since the
// formatter was made), %n, %%. No line end is added: a pattern that needs one ends with %n.
class PatternFormatter : public Formatter {
public:
    class Item {
    public:
        virtual ~Item() = default;
        // Absent texts (logger name, message) are written as "null".
        virtual std::optional<std::string> extract(const PatternFormatter& formatter,
                                                   const LogRecord& record) const = 0;
    };

    // Throws InvalidArgumentError for a pattern that can never format.
    explicit PatternFormatter(std::string_view pattern);

    std::string format(const LogRecord& record) const override;

    static std::vector<std::shared_ptr<const Item>> parse(std::string_view pattern);
    // The index of the last character of expected when the pattern continues with it at index,
    // else index.
    static size_t eatIf(std::string_view expected, std::string_view pattern, size_t index);

    size_t itemCount() const { return items_.size(); }

private:
    std::vector<std::shared_ptr<const Item>> items_;
};

} // namespace kelpforge::logging
