#pragma once

#include "logging/Handler.hpp"
#include "logging/LogRecord.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace kelpforge::support {

// A log handler that keeps every record it is given, for tests that check what a class logged.
class RecordingLogHandler : public logging::Handler {
public:
    void close() override {}
    void publish(const logging::LogRecord& record) override {
        std::lock_guard guard(lock_);
        records_.push_back(record);
    }
    std::vector<logging::LogRecord> records() const {
        std::lock_guard guard(lock_);
        return records_;
    }
    void clear() {
        std::lock_guard guard(lock_);
        records_.clear();
    }
    // The raw messages, in publishing order.
    std::vector<std::string> messages() const {
        std::lock_guard guard(lock_);
        std::vector<std::string> out;
        for (const auto& record : records_) {
            out.push_back(record.getMessage().value_or(""));
        }
        return out;
    }

private:
    mutable std::mutex lock_; // guards records_
    std::vector<logging::LogRecord> records_;
};

} // namespace kelpforge::support
