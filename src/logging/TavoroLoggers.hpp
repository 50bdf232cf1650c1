#pragma once

#include "logging/TavoroLogger.hpp"

#include <memory>
#include <string_view>

namespace kelpforge::logging {

// The logger registry. The first getLogger reads the logging configuration from the process
// settings, so no logger may be created before the launcher has written them.
class TavoroLoggers {
public:
    static std::shared_ptr<TavoroLogger> getLogger(std::string_view name);
    // Closes every handler once; the launcher calls it after the service registry has closed.
    static void shutdown();
};

} // namespace kelpforge::logging
