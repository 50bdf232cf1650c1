#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/configuration/Option.hpp"
#include "core/http/HttpResponse.hpp"
#include "core/service/Lazy.hpp"
#include "logging/TavoroLogger.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kelpforge::core::kube {
class HttpKubeClient;
}

namespace kelpforge::core::command::impl {

// Sends one raw request through the cluster connection, so that it gets the connection's base
// address, authentication, time-out, dry run, request log and rate limiting, and logs the answer.
class HttpCommand : public Identified<HttpCommand, CompletingExecutable> {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.command.impl.HttpCommand";

    static constexpr std::string_view kName = "http";
    static constexpr std::string_view kDescription =
        "Execute a HTTP request over Kubernetes client. This is mainly for not yet existing "
        "commands and to reuse all the client auto-configuration.";

    explicit HttpCommand(service::Registry& registry);

    static const configuration::OptionTable<HttpCommand>& options();

    lang::Future<lang::Unit> execute() override;
    std::vector<std::string> complete(const std::map<std::string, std::string>& options,
                                      const std::string& optionName) override;

    // "HTTP/1.1", one line per header (sorted by name, case-sensitive), then the body (`masked`:
    // as the request log shows it, for a failure message).
    static std::string toHttpResponseDump(const http::HttpResponse& response, bool masked = false);

private:
    service::Lazy<kube::HttpKubeClient> kube_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::string method_ = "GET";
    std::string path_ = "/api/";
    std::string payload_;
    std::string headers_;
    bool payloadOnly_ = true;
    bool failOnError_ = true;
};

} // namespace kelpforge::core::command::impl
