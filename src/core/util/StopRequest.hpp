#pragma once

namespace kelpforge::core::util {

// The signal (SIGINT, SIGTERM) that asked the run to stop, for work that runs on without returning
// to the launcher's wait, a script say: it looks and ends itself. Set from a signal handler.
class StopRequest {
public:
    StopRequest() = delete;
    // Keeps the first signal; true when this call was the first. Async-signal-safe.
    static bool request(int signal) noexcept;
    // The signal, or 0 while none came.
    static int signal() noexcept;
};

} // namespace kelpforge::core::util
