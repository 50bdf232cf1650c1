#pragma once

#include "ApiServer.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kelpforge::testsupport::apiserver {

// An answer exactly as given: no Content-Type but the headers' own.
inline Answer answer(int status, std::vector<std::pair<std::string, std::string>> headers,
                     std::string body) {
    Answer out;
    out.status = status;
    out.headers = std::move(headers);
    out.body = std::move(body);
    out.contentType.clear();
    return out;
}

// 200 with a JSON body naming the method, the target and the client certificate's subject: for
// tests of the connection, which need a server to talk to rather than the object store.
inline Answer echo(const JournalEntry& request) {
    Json body{
        {"method", request.method}, {"path", request.target()}, {"client", request.clientSubject}};
    return answer(200, {{"Content-Type", "application/json"}}, body.dump());
}

// Options whose every request is answered by `handler` (the echo by default).
inline ApiServer::Options echoing(std::function<Answer(const JournalEntry&)> handler = echo,
                                  ApiServer::Options options = {}) {
    options.handler = std::move(handler);
    return options;
}

} // namespace kelpforge::testsupport::apiserver
