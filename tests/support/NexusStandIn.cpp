/*
 * Plays a Nexus server of a chosen kind by working out each response from the method, the path and
 * the state set by the test. The constructor installs answer() as the server's handler, and mutex_
 * keeps it apart from the setters the test calls meanwhile. Accepted uploads are stored under
 * their full request path, where existence checks and uploaded() look them up.
 */
#include "support/NexusStandIn.hpp"

namespace kelpforge::support {

NexusStandIn::NexusStandIn(Kind kind, LoopbackServer::Options options)
    : kind_(kind), server_(std::move(options)) {
    server_.handle([this](const LoopbackServer::Request& request) { return answer(request); });
}

void NexusStandIn::requireAuthorization(std::string value) {
    std::lock_guard guard(mutex_);
    authorization_ = std::move(value);
}

void NexusStandIn::existenceStatus(int status) {
    std::lock_guard guard(mutex_);
    existence_ = status;
}

void NexusStandIn::uploadAnswer(int status, std::string body) {
    std::lock_guard guard(mutex_);
    uploadStatus_ = status;
    uploadBody_ = std::move(body);
}

void NexusStandIn::statusBody(std::string body) {
    std::lock_guard guard(mutex_);
    statusBody_ = std::move(body);
}

std::optional<std::string> NexusStandIn::uploaded(const std::string& path) const {
    std::lock_guard guard(mutex_);
    auto found = uploads_.find(path);
    if (found == uploads_.end()) {
        return std::nullopt;
    }
    return found->second;
}

LoopbackServer::Answer NexusStandIn::answer(const LoopbackServer::Request& request) {
    std::lock_guard guard(mutex_);
    // This comes before all routing, so the version probes need the value too. A missing header is
    // an empty optional and never equals a set value; with no value set, nothing is checked.
    if (authorization_ && request.header("Authorization") != authorization_) {
        return {401, {}, "unauthorized"};
    }
    const std::string& path = request.path;
    if (request.method == "GET" && path == "/nexus/service/local/status") {
        if (kind_ == Kind::V2) {
            return {200, {}, statusBody_, "application/json"};
        }
        return {404, {}, "not found"};
    }
    if (request.method == "GET" && path == "/nexus/service/rest/v1/repositories") {
        return kind_ == Kind::V3 ? LoopbackServer::Answer{200, {}, "[]", "application/json"}
                                 : LoopbackServer::Answer{404, {}, "not found"};
    }
    // V3 answers both listings and V3_BETA only this one; UNKNOWN gives 404 to all three probes.
    if (request.method == "GET" && path == "/nexus/service/rest/beta/repositories") {
        return kind_ == Kind::V3 || kind_ == Kind::V3_BETA
                   ? LoopbackServer::Answer{200, {}, "[]", "application/json"}
                   : LoopbackServer::Answer{404, {}, "not found"};
    }
    std::string uploadPrefix =
        kind_ == Kind::V2 ? "/nexus/content/repositories/" : "/nexus/repository/";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    bool artifact = path.rfind(uploadPrefix, 0) == 0;
    if (artifact && request.method == "GET") {
        // A scripted status wins over the stored uploads, even for a path that was uploaded.
        if (existence_) {
            return {*existence_, {}, ""};
        }
        return uploads_.count(path) ? LoopbackServer::Answer{200, {}, uploads_[path]}
                                    : LoopbackServer::Answer{404, {}, "not found"};
    }
    // V2 takes uploads by POST, every other kind by PUT; the wrong method falls through to the 405
    // below.
    std::string method = kind_ == Kind::V2 ? "POST" : "PUT";
    if (artifact && request.method == method) {
        // A scripted failure such as 400 stores nothing, so a later existence check still gives
        // 404 by default. Repeating an accepted upload replaces the bytes.
        if (uploadStatus_ < 300) {
            uploads_[path] = request.body;
        }
        return {uploadStatus_, {}, uploadBody_};
    }
    return {405, {}, "unexpected " + request.method + " " + path};
}

} // namespace kelpforge::support
