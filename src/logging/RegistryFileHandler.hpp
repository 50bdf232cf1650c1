#pragma once

#include "logging/LocalFileHandler.hpp"

namespace kelpforge::logging {

class TavoroLoggers;

// The file handler the registry makes: its settings come from the registry's lookup, so a
// process setting of a file handler key wins over the logging configuration.
class RegistryFileHandler : public LocalFileHandler {
public:
    explicit RegistryFileHandler(const TavoroLoggers& registry);
};

} // namespace kelpforge::logging
