#pragma once

#include "core/http/DelegatingClient.hpp"
#include "logging/TavoroLogger.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kelpforge::core::http {

// Writes every exchange to the log: the request as a `curl` command line, then, on success, a dump
// of the response (INFO), or the failure (SEVERE). Requests and answers pass unchanged. Secrets
// never reach the log: credential headers, cookies and user information in URLs are masked here;
// what a body holds of secrets is masked by the body masker its user gives (the cluster
// connection's knows Kubernetes Secrets).
class LoggingClient : public DelegatingClient {
public:
    // Rewrites a body (of a request or of the response to it) for the log, given the request URI.
    using BodyMasker = std::function<std::string(const std::string& uri, const std::string& body)>;

    // Without a masker bodies are logged as they are.
    LoggingClient(std::shared_ptr<logging::TavoroLogger> logger,
                  std::shared_ptr<HttpClient> delegate, BodyMasker masker = {});

    HttpResponsePtr send(const HttpRequest& request, const BodyHandlerPtr& handler) override;
    // The result completes once the record is written.
    lang::Future<HttpResponsePtr> sendAsync(const HttpRequest& request,
                                            const BodyHandlerPtr& handler) override;

    // The request as a command line a shell runs as one `curl` call, whatever the values hold.
    static std::string toCurl(const HttpRequest& request, const BodyMasker& masker = {});
    // "HTTP <version>\n", the header lines, "\n" and the body's text form.
    static std::string toResponse(const HttpResponse& response, const BodyMasker& masker = {});

private:
    static void logSuccess(logging::TavoroLogger& logger, const BodyMasker& masker,
                           const HttpRequest& request, const HttpResponse& response);
    static void logError(logging::TavoroLogger& logger, const BodyMasker& masker,
                         const HttpRequest& request, std::exception_ptr error);

    std::shared_ptr<logging::TavoroLogger> logger_;
    BodyMasker masker_;
};

} // namespace kelpforge::core::http
