#include "core/http/HttpRequest.hpp"

#include "core/lang/Errors.hpp"
#include "core/lang/Text.hpp"

#include <fstream>
#include <sstream>

namespace kelpforge::core::http {
namespace {

class StringPublisher : public BodyPublisher {
public:
    explicit StringPublisher(std::string text) : text_(std::move(text)) {}
    std::string read() const override { return text_; }

private:
    std::string text_;
};

class FilePublisher : public BodyPublisher {
public:
    explicit FilePublisher(std::filesystem::path path) : path_(std::move(path)) {}
    std::string read() const override {
        std::ifstream in(path_, std::ios::binary);
        if (!in) {
            throw lang::IoError("Can't read request body file '" + path_.string() + "'");
        }
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    std::filesystem::path path_;
};

void checkHeaderText(const std::string& text, const std::string& what) {
    if (text.find_first_of("\r\n") != std::string::npos) {
        throw lang::InvalidArgumentError("Invalid header " + what + " '" + text +
                                         "': line breaks are not allowed");
    }
}

} // namespace

std::shared_ptr<const BodyPublisher> BodyPublishers::ofString(std::string text) {
    return std::make_shared<StringPublisher>(std::move(text));
}

std::shared_ptr<const BodyPublisher> BodyPublishers::ofFile(std::filesystem::path path) {
    return std::make_shared<FilePublisher>(std::move(path));
}

HttpRequest::Builder HttpRequest::newBuilder() {
    return Builder();
}

HttpRequest::Builder HttpRequest::newBuilder(std::string uri) {
    Builder builder;
    builder.uri(std::move(uri));
    return builder;
}

HttpRequest::Builder HttpRequest::toBuilder() const {
    Builder builder;
    builder.request_ = *this;
    return builder;
}

HttpRequest::Builder& HttpRequest::Builder::uri(std::string uri) {
    request_.uri_ = std::move(uri);
    return *this;
}

HttpRequest::Builder& HttpRequest::Builder::header(std::string name, std::string value) {
    checkHeaderText(name, "name");
    checkHeaderText(value, "value");
    request_.headers_.add(std::move(name), std::move(value));
    return *this;
}

HttpRequest::Builder& HttpRequest::Builder::setHeader(std::string name, std::string value) {
    checkHeaderText(name, "name");
    checkHeaderText(value, "value");
    request_.headers_.set(std::move(name), std::move(value));
    return *this;
}

HttpRequest::Builder& HttpRequest::Builder::removeHeader(std::string_view name) {
    request_.headers_.remove(name);
    return *this;
}

HttpRequest::Builder& HttpRequest::Builder::timeout(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) {
        throw lang::InvalidArgumentError("A request time-out must be positive, got " +
                                         std::to_string(timeout.count()) + " ms");
    }
    request_.timeout_ = timeout;
    return *this;
}

HttpRequest::Builder& HttpRequest::Builder::GET() {
    return method("GET", nullptr);
}

HttpRequest::Builder& HttpRequest::Builder::DELETE() {
    return method("DELETE", nullptr);
}

HttpRequest::Builder& HttpRequest::Builder::POST(std::shared_ptr<const BodyPublisher> body) {
    return method("POST", std::move(body));
}

HttpRequest::Builder& HttpRequest::Builder::PUT(std::shared_ptr<const BodyPublisher> body) {
    return method("PUT", std::move(body));
}

HttpRequest::Builder& HttpRequest::Builder::method(std::string method,
                                                   std::shared_ptr<const BodyPublisher> body) {
    request_.method_ = std::move(method);
    request_.body_ = std::move(body);
    return *this;
}

HttpRequest HttpRequest::Builder::build() const {
    const auto& uri = request_.uri_;
    if (!lang::text::startsWithIgnoreCase(uri, "http://") &&
        !lang::text::startsWithIgnoreCase(uri, "https://")) {
        throw lang::InvalidArgumentError("Invalid request URI '" + uri +
                                         "': use an absolute http:// or https:// URI");
    }
    if (uri.find_first_of(" \t\r\n") != std::string::npos) {
        throw lang::InvalidArgumentError("Invalid request URI '" + uri +
                                         "': white space must be percent-encoded");
    }
    if (request_.method_.empty() ||
        request_.method_.find_first_of(" \t\r\n") != std::string::npos) {
        throw lang::InvalidArgumentError("Invalid request method '" + request_.method_ + "'");
    }
    // The ASCII form: bytes outside ASCII (UTF-8 sequences) are percent-encoded.
    HttpRequest built = request_;
    std::string ascii;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : uri) {
        if (c >= 0x80) {
            ascii += '%';
            ascii += hex[c >> 4];
            ascii += hex[c & 0xF];
        } else {
            ascii += static_cast<char>(c);
        }
    }
    built.uri_ = std::move(ascii);
    return built;
}

std::string HttpRequest::redactedUri(const std::string& uri) {
    size_t separator = uri.find("://");
    if (separator == std::string::npos) {
        return uri;
    }
    size_t authorityStart = separator + 3;
    size_t authorityEnd = uri.find_first_of("/?#", authorityStart);
    size_t at = uri.rfind('@', authorityEnd == std::string::npos ? uri.size() : authorityEnd);
    if (at == std::string::npos || at < authorityStart) {
        return uri;
    }
    return uri.substr(0, authorityStart) + "***" + uri.substr(at);
}

} // namespace kelpforge::core::http
