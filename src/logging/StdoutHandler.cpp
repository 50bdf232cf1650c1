/*
 * Answers StandardHandler::publish with out(), without its split by level.
 */
#include "logging/StdoutHandler.hpp"

namespace kelpforge::logging {

ConsoleStream& StdoutHandler::getStream(const LogRecord&) {
    return out();
}

} // namespace kelpforge::logging
