/*
 * Sends one HTTP request built from the command's options through the cluster client and logs the
 * answer. execute parses the headers, builds the request, then obtains the client and leaves the
 * rest to a continuation that receives the response. There the status decides between logging the
 * result, as bare body or full dump, and reporting an error, by exception or by log.
 */
#include "core/command/impl/HttpCommand.hpp"

#include "core/configuration/process/Properties.hpp"
#include "core/http/Url.hpp"
#include "core/kube/HttpKubeClient.hpp"
#include "core/kube/SecretMasker.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLoggers.hpp"

#include <map>

namespace kelpforge::core::command::impl {

HttpCommand::HttpCommand(service::Registry& registry)
    : kube_(registry), logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<HttpCommand>& HttpCommand::options() {
    using configuration::option;
    // The header default is in the same properties form that execute parses, one header per line;
    // headers_ itself starts empty and relies on this table for it.
    static const configuration::OptionTable<HttpCommand> table{
        kClassName,
        {option(&HttpCommand::method_, "method", "kelpforge.http.method", "GET", "HTTP method."),
         option(&HttpCommand::path_, "path", "kelpforge.http.path", "/api/",
                "HTTP path (with query parameters if needed). Can be absolute (starting with "
                "`http:` or `https:`), otherwise the base API URL of the cluster is prepended."),
         option(&HttpCommand::payload_, "payload", "kelpforge.http.payload", "",
                "HTTP payload, only sent for `PUT`, `POST` and `PATCH` methods."),
         option(&HttpCommand::headers_, "headers", "kelpforge.http.headers",
                "Accept: application/json\nContent-Type: application/json",
                "HTTP headers in properties format."),
         option(&HttpCommand::payloadOnly_, "payloadOnly", "kelpforge.http.payloadOnly", "true",
                "Log only the response payload on success instead of the whole response."),
         option(&HttpCommand::failOnError_, "failOnError", "kelpforge.http.failOnError", "true",
                "Fail the command when the response status is not between 200 and 299, "
                "otherwise only log the error.")}};
    return table;
}

std::vector<std::string> HttpCommand::complete(const std::map<std::string, std::string>& options,
                                               const std::string& optionName) {
    (void)options;
    if (optionName == "failOnError" || optionName == "payloadOnly") {
        return {"false", "true"};
    }
    if (optionName == "method") {
        return {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
    }
    return {};
}

std::string HttpCommand::toHttpResponseDump(const http::HttpResponse& response, bool masked) {
    std::map<std::string, std::string> sorted;
    // Values of one header are joined, so "a" and "b" print as "a, b"; the map gives an output
    // order that does not depend on the order of arrival.
    for (const auto& [name, values] : response.headers()) {
        std::string joined;
        for (const auto& value : values) {
            joined += joined.empty() ? value : ", " + value;
        }
        sorted[name] = joined;
    }
    std::string lines;
    for (const auto& [name, value] : sorted) {
        lines += lines.empty() ? "" : "\n";
        lines += name + ": " + value;
    }
    return "HTTP/1.1\n" + lines + "\n" +
           (masked ? kube::SecretMasker::maskedBody(response) : response.body().toString());
}

lang::Future<lang::Unit> HttpCommand::execute() {
    // The comparison is case-sensitive: `post` would go out without the payload. For other methods
    // a payload that was set is ignored.
    bool withBody = method_ == "PUT" || method_ == "POST" || method_ == "PATCH";
    auto builder = http::HttpRequest::newBuilder();
    builder.method(method_, withBody ? http::BodyPublishers::ofString(payload_) : nullptr);
    std::map<std::string, std::string> headers;
    try {
        headers = configuration::Properties::parse(headers_);
    } catch (const util::KelpforgeError&) {
        // Thrown straight out of execute, not through the future, with the parse error kept as the
        // cause. The message names the option to correct.
        throw util::InvalidArgumentError("Invalid headers (kelpforge.http.headers)",
                                         std::current_exception());
    }
    for (const auto& [name, value] : headers) {
        builder.setHeader(name, value);
    }
    // Fetched after the headers are parsed, so bad headers fail before the client is needed.
    auto kube = kube_.get();
    // The continuation captures copies and not `this`, so it does not need the command to be alive
    // when the response arrives.
    return kube->execute(std::move(builder), path_)
        .then([logger = logger_, method = method_, path = path_, payloadOnly = payloadOnly_,
               failOnError = failOnError_](const http::HttpResponsePtr& response) {
            int status = response->statusCode();
            if (status >= 200 && status <= 299) {
                if (payloadOnly) {
                    // Logged from the response's own buffer: a large payload is not copied first.
                    auto body = response->body();
                    // The view stays valid during the call because `body` and the temporary made
                    // by toString() both live until it returns.
                    logger->info(body.isText() ? std::string_view(body.text()) : body.toString());
                } else {
                    logger->info(toHttpResponseDump(*response));
                }
                return;
            }
            // An absolute path may carry credentials in its user information.
            std::string message = "Invalid HTTP response for request " + method + " " +
                                  http::Url::redacted(path) + ":\n\n" +
                                  toHttpResponseDump(*response, true);
            // Both outcomes carry the same text, built from the masked dump, unlike the one logged
            // on success; without failOnError the continuation returns normally.
            if (failOnError) {
                throw util::InvalidStateError(message);
            }
            logger->severe(message);
        });
}

} // namespace kelpforge::core::command::impl
