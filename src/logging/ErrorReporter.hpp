#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelpforge::logging {

// Where a handler reports its own failures. Only the first report of its life is written (one
// line "<prefix>: <code>[: <message>]", then the error text); later ones are dropped, so a broken
// disk does not flood standard error.
class ErrorReporter {
public:
    using Sink = std::function<void(std::string_view)>;

    static constexpr int kGenericFailure = 0;
    static constexpr int kWriteFailure = 1;
    static constexpr int kCloseFailure = 3;
    static constexpr int kOpenFailure = 4;
    static constexpr int kFormatFailure = 5;
    static constexpr const char* kPrefix = "kelpforge logging handler";

    // Writes to standard error.
    ErrorReporter();
    explicit ErrorReporter(Sink sink);

    void error(const std::optional<std::string>& message, const std::exception_ptr& error,
               int code);

private:
    std::mutex lock_; // serialises reports and guards reported_
    bool reported_ = false;
    Sink sink_;
};

} // namespace kelpforge::logging
