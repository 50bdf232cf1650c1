#pragma once

#include "logging/StandardHandler.hpp"

namespace kelpforge::logging {

// Every record to standard output, whatever its level.
class StdoutHandler : public StandardHandler {
public:
    using StandardHandler::StandardHandler;
    ConsoleStream& getStream(const LogRecord& record) override;
};

} // namespace kelpforge::logging
