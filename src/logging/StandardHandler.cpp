/*
 * Picks a console stream by level, formats the record and writes it; subclasses change the choice
 * through getStream.
 */
#include "logging/StandardHandler.hpp"

#include "core/util/Errors.hpp"

namespace kelpforge::logging {

StandardHandler::StandardHandler()
    : StandardHandler(ConsoleStream::standardOutput(), ConsoleStream::standardError()) {}

StandardHandler::StandardHandler(ConsoleStream& out, ConsoleStream& err) : out_(out), err_(err) {}

void StandardHandler::publish(const LogRecord& record) {
    if (isLoggable(record)) {
        ConsoleStream& stream = getStream(record);
        // Streams are compared by address, so a handler built on other streams is not redirected.
        bool reserved = &stream == &ConsoleStream::standardOutput() &&
                        ConsoleStream::standardOutputReservedForData();
        publish(record, reserved ? ConsoleStream::standardError() : stream);
    }
}

ConsoleStream& StandardHandler::getStream(const LogRecord& record) {
    return record.getLevel().value() > Level::INFO.value() ? err_ : out_;
}

void StandardHandler::publish(const LogRecord& record, ConsoleStream& stream) {
    std::string text;
    // Only formatting is guarded: a failure of stream.write below reaches the caller.
    try {
        text = getFormatter()->format(record);
    } catch (...) {
        err_.write(core::util::errors::text(std::current_exception()));
        return;
    }
    stream.write(text);
}

} // namespace kelpforge::logging
