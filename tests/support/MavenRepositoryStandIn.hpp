#pragma once

#include "support/LoopbackSockets.hpp"

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::support {

// A Maven repository on 127.0.0.1 over plain HTTP/1.1 that serves the files of a folder (GET
// /a/b gives <folder>/a/b, 404 when there is none) and records every request. Faults planted per
// path replace the file's answer: another status, a redirect, a body cut off by a dropped
// connection, or an answer held back until the test lets it go.
class MavenRepositoryStandIn {
public:
    struct Request {
        std::string method;
        std::string path;
        HeaderMap headers;
    };
    struct Fault {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers; // Location for a redirect
        std::optional<std::string> body;                          // instead of the file's bytes
        // Announces the whole body, sends this many bytes of it, then closes the connection.
        std::optional<size_t> dropAfter;
    };

    explicit MavenRepositoryStandIn(std::filesystem::path folder);
    ~MavenRepositoryStandIn();
    MavenRepositoryStandIn(const MavenRepositoryStandIn&) = delete;
    MavenRepositoryStandIn& operator=(const MavenRepositoryStandIn&) = delete;

    // "http://127.0.0.1:<port>" + path.
    std::string url(const std::string& path = "/") const;
    std::vector<Request> requests() const;
    // The paths asked for, in arrival order.
    std::vector<std::string> paths() const;
    // How many requests asked for the path.
    size_t count(const std::string& path) const;

    // Every request of the path gets the fault until faults are cleared.
    void fault(const std::string& path, Fault fault);
    void clearFaults();
    // Requests of the path wait, after they are recorded, until release(); waitForHeld() returns
    // once that many are waiting.
    void hold(const std::string& path);
    bool waitForHeld(size_t count);
    void release();

private:
    void serve(int fd, const std::atomic<bool>& stopping);
    void answer(Stream& stream, const std::string& method, const std::string& path);

    std::filesystem::path folder_;
    mutable std::mutex lock_; // guards requests_, faults_, held_, waiting_, released_
    std::condition_variable changed_;
    std::vector<Request> requests_;
    std::map<std::string, Fault> faults_;
    std::optional<std::string> held_;
    size_t waiting_ = 0;
    bool released_ = false;
    LoopbackListener listener_;
};

} // namespace kelpforge::support
