#pragma once

#include "support/LoopbackSockets.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace kelpforge::support {

// A forward proxy on 127.0.0.1 that answers 407 with a Basic challenge until a request carries
// the expected Proxy-Authorization, then tunnels CONNECT requests and forwards plain ones to
// 127.0.0.1 ports. It never passes Proxy-Authorization on.
class ProxyStandIn {
public:
    // Empty user: no authentication needed.
    ProxyStandIn(std::string user, std::string password);
    ~ProxyStandIn();

    int port() const { return listener_.port(); }
    int challenges() const;
    // Request lines (CONNECT or absolute form) that were let through.
    std::vector<std::string> passed() const;

private:
    void serve(int fd, const std::atomic<bool>& stopping);

    std::string expected_;    // the Proxy-Authorization value that passes, empty for none
    mutable std::mutex lock_; // guards challenges_ and passed_
    int challenges_ = 0;
    std::vector<std::string> passed_;
    LoopbackListener listener_;
};

} // namespace kelpforge::support
