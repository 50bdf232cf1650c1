#pragma once

#include "logging/Formatter.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelpforge::logging {

// One JSON object per line, written by concatenation. Members in a fixed order: uuid (when on),
// timestamp, level, logger, method, message, exception, class, then the custom entries.
class JsonFormatter : public Formatter {
public:
    // Extra members per record: name and JSON value text (inserted unchanged), in order.
    using Entries = std::vector<std::pair<std::string, std::string>>;
    using CustomEntriesMapper = std::function<std::optional<Entries>(const LogRecord&)>;

    JsonFormatter() = default;
    JsonFormatter(bool useUUID, bool formatMessage)
        : useUUID_(useUUID), formatMessage_(formatMessage) {}

    // Set once, right after construction, before the formatter is shared.
    void setCustomEntriesMapper(CustomEntriesMapper mapper) { mapper_ = std::move(mapper); }

    bool isUseUUID() const { return useUUID_; }
    bool isFormatMessage() const { return formatMessage_; }
    bool hasCustomEntriesMapper() const { return static_cast<bool>(mapper_); }

    std::string format(const LogRecord& record) const override;

private:
    bool useUUID_ = false;
    bool formatMessage_ = true;
    CustomEntriesMapper mapper_;
};

} // namespace kelpforge::logging
