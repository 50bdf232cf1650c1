#pragma once

#include "support/LoopbackServer.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::support {

using support::LoopbackServer;

// A Nexus repository manager as deploy sees it, on a loopback server: the status endpoint of
// version 2, the repository listings of version 3 (or only the beta one), artifact existence
// checks and uploads (kept per path). Statuses can be scripted; every request is recorded.
class NexusStandIn {
public:
    enum class Kind { V2, V3, V3_BETA, UNKNOWN };

    explicit NexusStandIn(Kind kind, LoopbackServer::Options options = {});

    // The REST base ("http://127.0.0.1:<port>/nexus/").
    std::string baseUrl() const { return server_.url("/nexus/"); }

    // Every request must carry this Authorization value, else 401.
    void requireAuthorization(std::string value);
    // The answer of existence checks (default: 200 when uploaded before, else 404).
    void existenceStatus(int status);
    // The answer of uploads (default 201), with a text body.
    void uploadAnswer(int status, std::string body = "");
    // The Nexus 2 status answer's body (default {"data":{"version":"2.15.1-02"}}).
    void statusBody(std::string body);

    std::vector<LoopbackServer::Request> requests() const { return server_.requests(); }
    // The bytes uploaded at that path, if any.
    std::optional<std::string> uploaded(const std::string& path) const;

private:
    LoopbackServer::Answer answer(const LoopbackServer::Request& request);

    Kind kind_;
    mutable std::mutex mutex_; // guards everything below
    std::optional<std::string> authorization_;
    std::optional<int> existence_;
    int uploadStatus_ = 201;
    std::string uploadBody_;
    std::string statusBody_ = R"({"data":{"version":"2.15.1-02"}})";
    std::map<std::string, std::string> uploads_;
    LoopbackServer server_; // last: stops before the state it reads goes
};

} // namespace kelpforge::support
