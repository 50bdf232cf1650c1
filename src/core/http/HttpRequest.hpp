#pragma once

#include "core/http/HttpHeaders.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::http {

// The body of a request. It can be read any number of times (each send, each log line reads it
// anew); read() throws when the content cannot be produced.
class BodyPublisher {
public:
    virtual ~BodyPublisher() = default;
    virtual std::string read() const = 0;
};

// The body publishers the program uses.
struct BodyPublishers {
    static std::shared_ptr<const BodyPublisher> ofString(std::string text);
    // Reads the file on every read(); a missing file fails the send with an IoError.
    static std::shared_ptr<const BodyPublisher> ofFile(std::filesystem::path path);
};

// One immutable HTTP request: method (as given, e.g. "PATCH"), absolute URI, the headers as built
// (not those the transport adds), an optional body and an optional request time-out.
class HttpRequest {
public:
    class Builder;

    static Builder newBuilder();
    static Builder newBuilder(std::string uri);

    const std::string& method() const { return method_; }
    const std::string& uri() const { return uri_; }
    const HttpHeaders& headers() const { return headers_; }
    // Headers that belong to the request's origin (credentials of a host): a redirect to another
    // scheme, host or port drops them, as it drops Authorization and Cookie.
    const std::vector<std::string>& originBoundHeaders() const { return originBound_; }
    // Absent for a request built without a body (a plain GET or DELETE).
    const std::shared_ptr<const BodyPublisher>& bodyPublisher() const { return body_; }
    const std::optional<std::chrono::milliseconds>& timeout() const { return timeout_; }
    // How long the exchange may go without a byte coming or going before it fails with a
    // TimeoutError; a slow answer is fine as long as it keeps moving.
    const std::optional<std::chrono::milliseconds>& stallTimeout() const { return stallTimeout_; }

    // A builder holding this request's values, to derive a changed copy.
    Builder toBuilder() const;

private:
    std::string method_ = "GET";
    std::string uri_;
    HttpHeaders headers_;
    std::vector<std::string> originBound_;
    std::shared_ptr<const BodyPublisher> body_;
    std::optional<std::chrono::milliseconds> timeout_;
    std::optional<std::chrono::milliseconds> stallTimeout_;
};

class HttpRequest::Builder {
public:
    Builder& uri(std::string uri);
    Builder& header(std::string name, std::string value);    // adds a value
    Builder& setHeader(std::string name, std::string value); // replaces the values
    Builder& removeHeader(std::string_view name);
    // Sets a header that only the request's own origin may receive.
    Builder& originBoundHeader(std::string name, std::string value);
    Builder& timeout(std::chrono::milliseconds timeout);
    Builder& stallTimeout(std::chrono::milliseconds timeout);
    // Named after the HTTP methods they set.
    // NOLINTBEGIN(readability-identifier-naming)
    Builder& GET();
    Builder& DELETE();
    Builder& POST(std::shared_ptr<const BodyPublisher> body);
    Builder& PUT(std::shared_ptr<const BodyPublisher> body);
    // NOLINTEND(readability-identifier-naming)
    // Any method; the body may be null.
    Builder& method(std::string method, std::shared_ptr<const BodyPublisher> body);
    const HttpHeaders& headers() const { return request_.headers_; }
    const std::vector<std::string>& originBoundHeaders() const { return request_.originBound_; }

    // Throws InvalidArgumentError for a URI that is not absolute http(s), an empty method or a
    // header name or value with line breaks.
    HttpRequest build() const;

private:
    friend class HttpRequest;
    HttpRequest request_;
};

} // namespace kelpforge::core::http
