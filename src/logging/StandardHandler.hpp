#pragma once

#include "logging/ConsoleStream.hpp"
#include "logging/Handler.hpp"

namespace kelpforge::logging {

// The default handler: records above INFO (WARNING, SEVERE, any level over 800) go to standard
// error, the others to standard output, always in UTF-8, one whole write per record.
class StandardHandler : public Handler {
public:
    StandardHandler();
    // Streams other than the process's own, for tests.
    StandardHandler(ConsoleStream& out, ConsoleStream& err);

    // The standard streams stay open: a closed console handler goes on publishing.
    void close() override {}
    void publish(const LogRecord& record) override;

    virtual ConsoleStream& getStream(const LogRecord& record);

protected:
    // Formats and writes; a formatter failure is printed on standard error and the record lost.
    void publish(const LogRecord& record, ConsoleStream& stream);
    ConsoleStream& out() { return out_; }

private:
    ConsoleStream& out_;
    ConsoleStream& err_;
};

} // namespace kelpforge::logging
