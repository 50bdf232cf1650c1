#pragma once

#include "ApiServer.hpp"
#include "support/TemporaryFolder.hpp"

#include <httplib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelpforge::testsupport::apiserver::testing {

using TempFolder = ::kelpforge::support::TemporaryFolder;

// A certificate authority and certificates it issues, made with the openssl command.
class Pki {
public:
    explicit Pki(const std::filesystem::path& folder, const std::string& name = "ca");
    std::filesystem::path ca() const { return folder_ / (name_ + ".pem"); }
    struct Issued {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };
    // A server certificate for 127.0.0.1, or a client certificate.
    Issued issue(const std::string& name, bool client) const;

private:
    std::filesystem::path folder_;
    std::string name_;
};

// What a small HTTP client got back.
struct Reply {
    int status = 0; // 0: no answer (connection failed or dropped)
    std::string body;
    httplib::Headers headers;
    Json json() const { return Json::parse(body); }
};

// Requests through cpp-httplib's client, which knows nothing of the store.
class Client {
public:
    explicit Client(const ApiServer& server, httplib::Headers headers = {});
    Reply send(const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& contentType = "application/json");

private:
    std::unique_ptr<httplib::Client> client_;
    httplib::Headers headers_;
};

// Runs a command line through /bin/sh; returns the exit status and fills output with stdout and
// stderr together.
int run(const std::string& command, std::string& output);

std::string quote(const std::string& text);

} // namespace kelpforge::testsupport::apiserver::testing
