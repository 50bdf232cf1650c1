#pragma once

#include <atomic>
#include <mutex>
#include <string_view>

namespace kelpforge::logging {

// One of the process's standard streams (or any descriptor a test gives). Each write puts the
// whole byte sequence out under the stream's own lock, retrying interrupted and partial writes,
// so two records never interleave; a failing descriptor (a closed pipe) loses the bytes quietly.
// Console output is always UTF-8: ill-formed bytes (from arguments, files) are written as U+FFFD.
class ConsoleStream {
public:
    explicit ConsoleStream(int fd) : fd_(fd) {}
    ConsoleStream(const ConsoleStream&) = delete;
    ConsoleStream& operator=(const ConsoleStream&) = delete;

    void write(std::string_view text);
    // The bytes exactly as given, for a reader that needs what was typed back unchanged (the
    // shell reading completion proposals).
    void writeRaw(std::string_view bytes);
    int fd() const { return fd_; }
    // Set once a write failed; nothing in the program reads it but tests.
    bool failed() const { return failed_.load(); }

    static ConsoleStream& standardOutput();
    static ConsoleStream& standardError();

    // For the rest of the run standard output carries a command's data (JSON lines a pipe reads):
    // log records the handlers would write there go to standard error instead.
    static void reserveStandardOutputForData();
    static bool standardOutputReservedForData();

private:
    int fd_;
    std::mutex lock_; // serialises whole writes on fd_
    std::atomic<bool> failed_{false};
};

} // namespace kelpforge::logging
