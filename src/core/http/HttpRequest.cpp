/*
 * Builds and checks HTTP requests and supplies their bodies. A Builder holds a whole HttpRequest
 * that its setters change in place: headers and time-outs are checked as they are set, the URI and
 * the method only in build(). That method returns a copy with an ASCII URI and leaves the builder
 * as it was, so one builder can produce several requests. toBuilder() goes the other way and seeds
 * a builder from a finished request. Bodies are shared publishers, so copying a request does not
 * copy its content.
 */
#include "core/http/HttpRequest.hpp"

#include "core/http/Url.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace kelpforge::core::http {
namespace {

class StringPublisher : public BodyPublisher {
public:
    // Takes the text over; read() hands out a copy, so repeated reads give the same bytes.
    explicit StringPublisher(std::string text) : text_(std::move(text)) {}
    std::string read() const override { return text_; }

private:
    std::string text_;
};

class FilePublisher : public BodyPublisher {
public:
    // Only the path is stored. The file is opened in read(), so the content is that of the moment
    // of reading, not of construction.
    explicit FilePublisher(std::filesystem::path path) : path_(std::move(path)) {}
    std::string read() const override {
        // Binary mode keeps the bytes as they are on platforms whose text mode converts line ends.
        std::ifstream in(path_, std::ios::binary);
        if (!in) {
            throw util::IoError("Can't read request body file '" + path_.string() + "'");
        }
        std::ostringstream out;
        // For an empty file this insertion sets the fail bit of out, which does not matter: str()
        // still returns the empty text.
        out << in.rdbuf();
        return out.str();
    }

private:
    std::filesystem::path path_;
};

// Takes an unsigned char on purpose: as a signed char, a UTF-8 byte from 0x80 up would be negative
// and count as below 0x20.
bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// The text with control characters written as \xHH, so a message never starts a new line.
std::string printable(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isControl(c)) {
            out += "\\x";
            // High half first, then low: a line feed, 0x0A, gives indexes 0 and 10 and so appears
            // as \x0A.
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A header name is a token of RFC 9110; it is quoted in messages only once it is known to be one.
void checkHeaderName(const std::string& name) {
    static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
    // Starting from the emptiness test refuses an empty name, for which the loop never runs.
    bool valid = !name.empty();
    for (unsigned char c : name) {
        valid = valid && (std::isalnum(c) != 0 ||
                          kTokenSymbols.find(static_cast<char>(c)) != std::string_view::npos);
    }
    if (!valid) {
        throw util::InvalidArgumentError(
            "Invalid header name: use letters, digits and !#$%&'*+-.^_`|~ only (no blank, colon "
            "or control character)");
    }
}

// Values may be credentials: the header is named, the value never quoted. Tabs are the only
// control character a field value may hold.
void checkHeaderValue(const std::string& name, const std::string& value) {
    for (unsigned char c : value) {
        if (isControl(c) && c != '\t') {
            throw util::InvalidArgumentError("Invalid value of header '" + name +
                                             "': control characters (line breaks included) are "
                                             "not allowed");
        }
    }
}

// The name must be checked first, because checkHeaderValue() quotes it in its message.
void checkHeader(const std::string& name, const std::string& value) {
    checkHeaderName(name);
    checkHeaderValue(name, value);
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
    // Copies everything, the time-outs and the list of origin-bound names included; the body
    // publisher is shared with this request.
    builder.request_ = *this;
    return builder;
}

HttpRequest::Builder& HttpRequest::Builder::uri(std::string uri) {
    request_.uri_ = std::move(uri);
    return *this;
}

HttpRequest::Builder& HttpRequest::Builder::header(std::string name, std::string value) {
    // Runs before anything is stored, so a refused header leaves the builder unchanged.
    checkHeader(name, value);
    request_.headers_.add(std::move(name), std::move(value));
    return *this;
}

HttpRequest::Builder& HttpRequest::Builder::setHeader(std::string name, std::string value) {
    checkHeader(name, value);
    request_.headers_.set(std::move(name), std::move(value));
    return *this;
}

namespace {
bool sameName(std::string_view a, std::string_view b) {
    return util::text::equalsIgnoreCase(a, b);
}
} // namespace

HttpRequest::Builder& HttpRequest::Builder::removeHeader(std::string_view name) {
    request_.headers_.remove(name);
    // The name must leave this list too; otherwise a header added later under the same name with
    // header() would still count as origin-bound.
    std::erase_if(request_.originBound_,
                  [name](const std::string& bound) { return sameName(bound, name); });
    return *this;
}

HttpRequest::Builder& HttpRequest::Builder::originBoundHeader(std::string name, std::string value) {
    // The name is copied here, not moved, because it is needed again below. An invalid header
    // throws at this point, before the list is touched.
    setHeader(name, std::move(value));
    auto& bound = request_.originBound_;
    // Calling this twice, with "X-Key" and then "x-key", leaves one entry in the list.
    if (std::none_of(bound.begin(), bound.end(),
                     [&name](const std::string& known) { return sameName(known, name); })) {
        bound.push_back(std::move(name));
    }
    return *this;
}

HttpRequest::Builder& HttpRequest::Builder::timeout(std::chrono::milliseconds timeout) {
    // There is no value for "no limit": leave the method uncalled and the optional stays empty.
    if (timeout.count() <= 0) {
        throw util::InvalidArgumentError("A request time-out must be positive, got " +
                                         std::to_string(timeout.count()) + " ms");
    }
    request_.timeout_ = timeout;
    return *this;
}

HttpRequest::Builder& HttpRequest::Builder::stallTimeout(std::chrono::milliseconds timeout) {
    // Same rule as timeout(), but stored on its own, so a request may carry either limit, both or
    // neither.
    if (timeout.count() <= 0) {
        throw util::InvalidArgumentError("A stall time-out must be positive, got " +
                                         std::to_string(timeout.count()) + " ms");
    }
    request_.stallTimeout_ = timeout;
    return *this;
}

HttpRequest::Builder& HttpRequest::Builder::GET() {
    // The null publisher also clears a body left by an earlier POST() or PUT() on this builder.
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
    // Method and body are replaced together, so the last call wins for both. The name keeps its
    // case and is checked in build().
    request_.method_ = std::move(method);
    request_.body_ = std::move(body);
    return *this;
}

HttpRequest HttpRequest::Builder::build() const {
    const auto& uri = request_.uri_;
    if (!util::text::startsWithIgnoreCase(uri, "http://") &&
        !util::text::startsWithIgnoreCase(uri, "https://")) {
        throw util::InvalidArgumentError("Invalid request URI '" + uri +
                                         "': use an absolute http:// or https:// URI");
    }
    // A blank or line break would end the target early in an HTTP/1.1 request line. The caller has
    // to encode them, a blank as %20; build() does not do it for them.
    if (std::any_of(uri.begin(), uri.end(),
                    [](char c) { return c == ' ' || isControl(static_cast<unsigned char>(c)); })) {
        throw util::InvalidArgumentError("Invalid request URI '" + Url::redacted(printable(uri)) +
                                         "': white space and control characters must be "
                                         "percent-encoded");
    }
    // The method stands before the first blank of the request line, so it must hold none itself.
    if (request_.method_.empty() ||
        std::any_of(request_.method_.begin(), request_.method_.end(),
                    [](char c) { return c == ' ' || isControl(static_cast<unsigned char>(c)); })) {
        throw util::InvalidArgumentError("Invalid request method '" + printable(request_.method_) +
                                         "'");
    }
    // The ASCII form: bytes outside ASCII (UTF-8 sequences) are percent-encoded.
    HttpRequest built = request_;
    std::string ascii;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : uri) {
        // For example é, the UTF-8 bytes C3 A9, becomes %C3%A9. A percent sign is ASCII and passes
        // as it is, so parts already encoded are not encoded twice.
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

} // namespace kelpforge::core::http
