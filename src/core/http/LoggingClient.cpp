#include "core/http/LoggingClient.hpp"

#include "core/lang/Errors.hpp"
#include "core/lang/Text.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace kelpforge::core::http {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kMask = "***";

// Single-quoted for a POSIX shell: a quote inside closes the quoting, adds an escaped quote and
// opens it again.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// URI characters a shell reads as something else than a word character.
bool needsQuoting(const std::string& uri) {
    return uri.find_first_of("$&;()*'\"\\`|<>!{}^ \t\n") != std::string::npos;
}

bool isCredentialHeader(const std::string& name) {
    return lang::text::equalsIgnoreCase(name, "Authorization") ||
           lang::text::equalsIgnoreCase(name, "Proxy-Authorization");
}

bool isCookieHeader(const std::string& name) {
    return lang::text::equalsIgnoreCase(name, "Cookie") ||
           lang::text::equalsIgnoreCase(name, "Set-Cookie");
}

std::string maskedValue(const std::string& name, const std::string& value) {
    if (isCredentialHeader(name)) {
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
        out += maskedValue(name, values[i]);
    }
    return out;
}

// True when the URI's path names the secrets resource of the Kubernetes API.
bool isSecretsPath(const std::string& uri) {
    auto scheme = uri.find("://");
    auto pathStart = uri.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (pathStart == std::string::npos) {
        return false;
    }
    auto path = uri.substr(pathStart, uri.find_first_of("?#", pathStart) - pathStart);
    auto found = path.find("/secrets");
    return found != std::string::npos && (found + 8 == path.size() || path[found + 8] == '/');
}

void maskMembers(Json& object) {
    for (const char* member : {"data", "stringData"}) {
        auto found = object.find(member);
        if (found != object.end() && found->is_object()) {
            for (auto& [key, value] : found->items()) {
                value = kMask;
            }
        }
    }
}

bool maskSecrets(Json& value, bool secretsPath) {
    bool changed = false;
    if (value.is_object()) {
        auto kind = value.value("kind", std::string());
        if (kind == "Secret" || (secretsPath && kind.empty())) {
            maskMembers(value);
            changed = true;
        }
        auto items = value.find("items");
        if (items != value.end() && items->is_array()) {
            for (auto& item : *items) {
                if (item.is_object() &&
                    (item.value("kind", std::string()) == "Secret" || kind == "SecretList")) {
                    maskMembers(item);
                    changed = true;
                }
            }
        }
    } else if (value.is_array() && secretsPath) {
        // A JSON patch of a secret: the values it writes under data or stringData.
        for (auto& operation : value) {
            if (operation.is_object() && operation.contains("value")) {
                auto path = operation.value("path", std::string());
                if (path.starts_with("/data") || path.starts_with("/stringData")) {
                    if (path == "/data" || path == "/stringData") {
                        if (operation["value"].is_object()) {
                            for (auto& [key, item] : operation["value"].items()) {
                                item = kMask;
                            }
                        }
                    } else {
                        operation["value"] = kMask;
                    }
                    changed = true;
                }
            }
        }
    }
    return changed;
}

// The body as logged: a Kubernetes Secret's values replaced by "***", anything else unchanged.
std::string loggedBody(const std::string& body, const std::string& uri) {
    bool secretsPath = isSecretsPath(uri);
    if (body.find("\"data\"") == std::string::npos &&
        body.find("\"stringData\"") == std::string::npos && !secretsPath) {
        return body;
    }
    auto value = Json::parse(body, nullptr, false);
    if (value.is_discarded() || !maskSecrets(value, secretsPath)) {
        return body;
    }
    return value.dump();
}

} // namespace

LoggingClient::LoggingClient(std::shared_ptr<logging::TavoroLogger> logger,
                             std::shared_ptr<HttpClient> delegate)
    : DelegatingClient(std::move(delegate)), logger_(std::move(logger)) {
    if (!logger_) {
        throw lang::InvalidArgumentError("The request log needs a logger");
    }
}

std::string LoggingClient::toCurl(const HttpRequest& request) {
    std::string line = "curl -X" + request.method() + " ";
    bool first = true;
    for (const auto& [name, values] : request.headers()) {
        if (!first) {
            line += ' ';
        }
        first = false;
        line += "-H " + shellQuoted(name + ": " + joinedValues(name, values));
    }
    line += ' ';
    const std::string uri = HttpRequest::redactedUri(request.uri());
    line += needsQuoting(uri) ? shellQuoted(uri) : uri;
    if (const auto& publisher = request.bodyPublisher()) {
        std::string body;
        try {
            body = loggedBody(publisher->read(), request.uri());
        } catch (...) {
            return line + " -d '?'";
        }
        line += " -d " + shellQuoted(body);
    }
    return line;
}

std::string LoggingClient::toResponse(const HttpResponse& response) {
    std::string dump = "HTTP " + std::string(versionName(response.version())) + "\n";
    if (response.headers().empty()) {
        dump += "\n";
    }
    for (const auto& [name, values] : response.headers()) {
        dump += name + ": " + joinedValues(name, values) + "\n";
    }
    dump += "\n";
    dump += loggedBody(response.body().toString(), response.uri());
    return dump;
}

void LoggingClient::logSuccess(logging::TavoroLogger& logger, const HttpRequest& request,
                               const HttpResponse& response) {
    logger.log(logging::Level::INFO, [&] {
        return "Request succeeded:\n" + toCurl(request) + "\n" + toResponse(response);
    });
}

void LoggingClient::logError(logging::TavoroLogger& logger, const HttpRequest& request,
                             std::exception_ptr error) {
    logger.log(logging::Level::SEVERE, std::move(error),
               [&] { return "Request failed:\n" + toCurl(request); });
}

HttpResponsePtr LoggingClient::send(const HttpRequest& request, const BodyHandlerPtr& handler) {
    try {
        auto response = DelegatingClient::send(request, handler);
        logSuccess(*logger_, request, *response);
        return response;
    } catch (...) {
        auto error = std::current_exception();
        if (lang::errors::isRuntimeError(error)) {
            logError(*logger_, request, error);
        }
        throw;
    }
}

lang::Future<HttpResponsePtr> LoggingClient::sendAsync(const HttpRequest& request,
                                                       const BodyHandlerPtr& handler) {
    auto logger = logger_;
    return DelegatingClient::sendAsync(request, handler)
        .whenComplete([logger, request](const HttpResponsePtr* response, std::exception_ptr error) {
            if (error) {
                logError(*logger, request, error);
            } else {
                logSuccess(*logger, request, **response);
            }
        });
}

} // namespace kelpforge::core::http
