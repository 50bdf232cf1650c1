#pragma once

#include "core/http/HttpHeaders.hpp"
#include "core/http/HttpRequest.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kelpforge::core::http {

// The protocol version of a client preference or of an exchange. The names are the system's own
// (settings and text forms show them).
enum class HttpVersion { HTTP_1_1, HTTP_2 }; // NOLINT(readability-identifier-naming)

// "HTTP_1_1" or "HTTP_2".
std::string_view versionName(HttpVersion version);

// What a body handler made of the response bytes: text, a file written, or nothing. Copies share
// one immutable text, so a body passed along the decorators and callbacks is never duplicated.
class ResponseBody {
public:
    enum class Kind { None, Text, File };

    ResponseBody() = default;
    static ResponseBody ofText(std::string text);
    static ResponseBody ofFile(std::filesystem::path path);

    Kind kind() const { return kind_; }
    bool isText() const { return kind_ == Kind::Text; }
    // The text; throws InvalidStateError when the body is not text.
    const std::string& text() const;
    // The file written; throws InvalidStateError when the body is not a file.
    const std::filesystem::path& file() const;
    // The text form used in logs: the text itself, the file's path, or "" for no body.
    std::string toString() const;

private:
    Kind kind_ = Kind::None;
    std::shared_ptr<const std::string> text_;
    std::filesystem::path file_;
};

// Receives the bytes of one response body as they arrive, then its end or a failure.
class BodySubscriber {
public:
    virtual ~BodySubscriber() = default;
    virtual void onNext(std::string_view chunk) = 0;
    // The body is complete; throws when the subscriber cannot finish it (a file not written).
    virtual void onComplete() = 0;
    virtual void onError(std::exception_ptr error) = 0;
    // The body, once complete.
    virtual ResponseBody body() = 0;
};

// Makes a subscriber for a response, given its status and headers.
class BodyHandler {
public:
    virtual ~BodyHandler() = default;
    virtual std::unique_ptr<BodySubscriber> apply(int statusCode,
                                                  const HttpHeaders& headers) const = 0;
};

using BodyHandlerPtr = std::shared_ptr<const BodyHandler>;

// The body handlers the program uses.
struct BodyHandlers {
    // The body as text (bytes as received; UTF-8 for everything the program reads), received
    // into one buffer sized from Content-Length when the response gives it.
    static BodyHandlerPtr ofString();
    // The body written to the file (created or truncated); the body is the file's path.
    static BodyHandlerPtr ofFile(std::filesystem::path path);
    // The body is read and dropped.
    static BodyHandlerPtr discarding();
};

// An answer to a request. Its text form is "(" + method + " " + URI + ") " + status code.
class HttpResponse {
public:
    virtual ~HttpResponse() = default;
    virtual int statusCode() const = 0;
    virtual const HttpHeaders& headers() const = 0;
    // The request that was answered (after redirects, the last one sent).
    virtual const HttpRequest& request() const = 0;
    virtual const std::string& uri() const = 0;
    virtual HttpVersion version() const = 0;
    // The body as the body handler made it.
    virtual ResponseBody body() const = 0;

    std::string toString() const;
};

using HttpResponsePtr = std::shared_ptr<const HttpResponse>;

// A response whose every part is known: what the transport hands out.
class BasicHttpResponse : public HttpResponse {
public:
    BasicHttpResponse(int statusCode, HttpHeaders headers, HttpRequest request, HttpVersion version,
                      ResponseBody body);

    int statusCode() const override { return statusCode_; }
    const HttpHeaders& headers() const override { return headers_; }
    const HttpRequest& request() const override { return request_; }
    const std::string& uri() const override { return request_.uri(); }
    HttpVersion version() const override { return version_; }
    ResponseBody body() const override { return body_; }

private:
    int statusCode_;
    HttpHeaders headers_;
    HttpRequest request_;
    HttpVersion version_;
    ResponseBody body_;
};

} // namespace kelpforge::core::http
