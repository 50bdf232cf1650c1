#pragma once

#include "core/http/DelegatingClient.hpp"
#include "logging/TavoroLogger.hpp"

#include <memory>
#include <string>

namespace kelpforge::core::http {

// Writes every exchange to the log: the request as a `curl` command line, then, on success, a dump
// of the response (INFO), or the failure (SEVERE). Requests and answers pass unchanged. Secrets
// never reach the log: credential headers and cookies are masked, and so are the values of a
// Kubernetes Secret's `data` and `stringData` in either body.
class LoggingClient : public DelegatingClient {
public:
    LoggingClient(std::shared_ptr<logging::TavoroLogger> logger,
                  std::shared_ptr<HttpClient> delegate);

    HttpResponsePtr send(const HttpRequest& request, const BodyHandlerPtr& handler) override;
    // The result completes once the record is written.
    lang::Future<HttpResponsePtr> sendAsync(const HttpRequest& request,
                                            const BodyHandlerPtr& handler) override;

    // The request as a command line a shell runs as one `curl` call, whatever the values hold.
    static std::string toCurl(const HttpRequest& request);
    // "HTTP <version>\n", the header lines, "\n" and the body's text form.
    static std::string toResponse(const HttpResponse& response);

private:
    static void logSuccess(logging::TavoroLogger& logger, const HttpRequest& request,
                           const HttpResponse& response);
    static void logError(logging::TavoroLogger& logger, const HttpRequest& request,
                         std::exception_ptr error);

    std::shared_ptr<logging::TavoroLogger> logger_;
};

} // namespace kelpforge::core::http
