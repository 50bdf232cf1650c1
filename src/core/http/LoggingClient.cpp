/*
 * Decorates an HTTP client with a log of what it sends and receives. send() and sendAsync() let
 * the delegate work first, then go through the same logSuccess() or logError(), whose text comes
 * from toCurl() and, after a success, toResponse(). On the way into that text header values are
 * masked by name, the request URI is redacted, and bodies pass through the masker if there is one.
 */
#include "core/http/LoggingClient.hpp"

#include "core/http/Url.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"

#include <algorithm>

namespace kelpforge::core::http {
namespace {

constexpr const char* kMask = "***";

// Single-quoted for a POSIX shell: a quote inside closes the quoting, adds an escaped quote and
// opens it again.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // The text it's becomes 'it'\''s', which the shell joins back into one word.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// URI characters a shell reads as something else than a word character.
bool needsQuoting(const std::string& uri) {
    // Unquoted, a query such as a=1&b=2 would end the command at the & and run it in the
    // background.
    return uri.find_first_of("$&;()*'\"\\`|<>!{}^ \t\n") != std::string::npos;
}

bool isCredentialHeader(const std::string& name) {
    return util::text::equalsIgnoreCase(name, "Authorization") ||
           util::text::equalsIgnoreCase(name, "Proxy-Authorization");
}

bool isCookieHeader(const std::string& name) {
    return util::text::equalsIgnoreCase(name, "Cookie") ||
           util::text::equalsIgnoreCase(name, "Set-Cookie");
}

std::string maskedValue(const std::string& name, const std::string& value) {
    if (isCredentialHeader(name)) {
        // The scheme stays readable: "Bearer abc" gives "Bearer ***". A value without a blank has
        // no scheme to tell apart from the secret, so it is masked whole.
        auto blank = value.find(' ');
        return blank == std::string::npos ? kMask : value.substr(0, blank) + " " + kMask;
    }
    if (isCookieHeader(name)) {
        return kMask;
    }
    return value;
}

std::string joinedValues(const std::string& name, const std::vector<std::string>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        // Masking comes before joining, so two credentials keep their schemes: "Basic ***, Bearer
        // ***".
        out += maskedValue(name, values[i]);
    }
    return out;
}

} // namespace

LoggingClient::LoggingClient(std::shared_ptr<logging::TavoroLogger> logger,
                             std::shared_ptr<HttpClient> delegate, BodyMasker masker)
    : DelegatingClient(std::move(delegate)), logger_(std::move(logger)),
      masker_(std::move(masker)) {
    if (!logger_) {
        throw util::InvalidArgumentError("The request log needs a logger");
    }
}

std::string LoggingClient::toCurl(const HttpRequest& request, const BodyMasker& masker) {
    std::string line = "curl -X" + request.method() + " ";
    bool first = true;
    for (const auto& [name, values] : request.headers()) {
        if (!first) {
            line += ' ';
        }
        first = false;
        // A host's own headers may be tokens of any name: none of their text is logged.
        bool bound =
            std::any_of(request.originBoundHeaders().begin(), request.originBoundHeaders().end(),
                        [&header = name](const std::string& known) {
                            return util::text::equalsIgnoreCase(known, header);
                        });
        // A bound credential header still goes through joinedValues(), which hides the secret but
        // shows the scheme; other bound headers lose their whole value.
        line +=
            "-H " +
            shellQuoted(name + ": " +
                        (bound && !isCredentialHeader(name) ? kMask : joinedValues(name, values)));
    }
    line += ' ';
    const std::string uri = Url::redacted(request.uri());
    line += needsQuoting(uri) ? shellQuoted(uri) : uri;
    if (const auto& publisher = request.bodyPublisher()) {
        std::string body;
        // Reading or masking may throw. The line then ends in '?' instead of failing the log
        // record, and a body that was read but not masked stays out of it.
        try {
            body = publisher->read();
            if (masker) {
                body = masker(request.uri(), body);
            }
        } catch (...) {
            return line + " -d '?'";
        }
        line += " -d " + shellQuoted(body);
    }
    return line;
}

std::string LoggingClient::toResponse(const HttpResponse& response, const BodyMasker& masker) {
    std::string dump = "HTTP " + std::string(versionName(response.version())) + "\n";
    // Without headers two empty lines precede the body, with headers one.
    if (response.headers().empty()) {
        dump += "\n";
    }
    for (const auto& [name, values] : response.headers()) {
        dump += name + ": " + joinedValues(name, values) + "\n";
    }
    dump += "\n";
    std::string body = response.body().toString();
    dump += masker ? masker(response.uri(), body) : body;
    return dump;
}

void LoggingClient::logSuccess(logging::TavoroLogger& logger, const BodyMasker& masker,
                               const HttpRequest& request, const HttpResponse& response) {
    // The lambda captures by reference, so its text has to be built before log() returns.
    logger.log(logging::Level::INFO, [&] {
        return "Request succeeded:\n" + toCurl(request, masker) + "\n" +
               toResponse(response, masker);
    });
}

void LoggingClient::logError(logging::TavoroLogger& logger, const BodyMasker& masker,
                             const HttpRequest& request, std::exception_ptr error) {
    logger.log(logging::Level::SEVERE, std::move(error),
               [&] { return "Request failed:\n" + toCurl(request, masker); });
}

HttpResponsePtr LoggingClient::send(const HttpRequest& request, const BodyHandlerPtr& handler) {
    try {
        auto response = DelegatingClient::send(request, handler);
        logSuccess(*logger_, masker_, request, *response);
        return response;
    } catch (...) {
        auto error = std::current_exception();
        // An error that isRuntimeError() doesn't accept passes on unlogged; the bare throw below
        // hands on the original exception in both cases.
        if (util::errors::isRuntimeError(error)) {
            logError(*logger_, masker_, request, error);
        }
        throw;
    }
}

lang::Future<HttpResponsePtr> LoggingClient::sendAsync(const HttpRequest& request,
                                                       const BodyHandlerPtr& handler) {
    // The callback may run after this client and the caller's request are gone, so it holds copies
    // of logger, masker and request instead of using this.
    auto logger = logger_;
    auto masker = masker_;
    return DelegatingClient::sendAsync(request, handler)
        .whenComplete(
            [logger, masker, request](const HttpResponsePtr* response, std::exception_ptr error) {
                if (error) {
                    logError(*logger, masker, request, error);
                } else {
                    // The response pointer is dereferenced only when no error came: first to the
                    // shared pointer, then to the response.
                    logSuccess(*logger, masker, request, **response);
                }
            });
}

} // namespace kelpforge::core::http
