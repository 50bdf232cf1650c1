/*
 * Turns the bytes of a response into a ResponseBody and holds the finished response. A BodyHandler
 * makes a new subscriber from the status and headers; the subscriber takes chunks in onNext(),
 * then onComplete() or onError(), and body() is read after completion. The string and discarding
 * handlers have no state, so one instance of each is shared, while ofFile() makes a handler for
 * each call. A ResponseBody records its kind, and its accessors refuse the wrong one.
 */
#include "core/http/HttpResponse.hpp"

#include "core/http/Url.hpp"
#include "core/util/Errors.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace kelpforge::core::http {
namespace {

// Larger announced lengths are not reserved up front: a wrong or hostile Content-Length must not
// commit memory the body never fills; such a body grows as it arrives.
constexpr uint64_t kMaxReserved = uint64_t{1} << 30;

class StringSubscriber : public BodySubscriber {
public:
    explicit StringSubscriber(const HttpHeaders& headers) {
        // One buffer of the announced size: growing by doubling would copy the body on the way
        // and leave up to twice its size allocated.
        auto length = headers.firstValue("Content-Length");
        // Without a length nothing is reserved and the text grows as chunks arrive.
        if (!length || length->empty()) {
            return;
        }
        uint64_t size = 0;
        // The whole value must be digits: "12 " stops before the end and is ignored, as is a
        // number too large for 64 bits. The size is only a hint, since onNext() appends whatever
        // comes, shorter or longer.
        auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), size);
        if (error == std::errc() && end == length->data() + length->size() &&
            size <= kMaxReserved) {
            text_.reserve(static_cast<size_t>(size));
        }
    }
    void onNext(std::string_view chunk) override { text_.append(chunk); }
    void onComplete() override {}
    void onError(std::exception_ptr) override {}
    // Moves the text out to avoid a copy, so call it once, after the last chunk.
    ResponseBody body() override { return ResponseBody::ofText(std::move(text_)); }

private:
    std::string text_;
};

class FileSubscriber : public BodySubscriber {
public:
    explicit FileSubscriber(std::filesystem::path path) : path_(std::move(path)) {
        // Opening here means that an existing file is emptied as soon as the handler is applied,
        // before the first byte arrives, and that a path which can't be opened fails at that
        // point.
        out_.open(path_, std::ios::binary | std::ios::trunc);
        if (!out_) {
            throw util::IoError("Can't write response body to '" + path_.string() +
                                "': " + std::strerror(errno));
        }
    }
    void onNext(std::string_view chunk) override {
        out_.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out_) {
            throw util::IoError("Can't write response body to '" + path_.string() + "'");
        }
    }
    void onComplete() override {
        // The stream buffers its output, so a write error such as a full disk may show only when
        // close() flushes the rest. The check after it is what reports that.
        out_.close();
        if (out_.fail()) {
            throw util::IoError("Can't write response body to '" + path_.string() + "'");
        }
    }
    // Closes the file but leaves the bytes written so far on disk, so the file's existence does
    // not prove a complete body.
    void onError(std::exception_ptr) override { out_.close(); }
    ResponseBody body() override { return ResponseBody::ofFile(path_); }

private:
    std::filesystem::path path_;
    std::ofstream out_;
};

class DiscardingSubscriber : public BodySubscriber {
public:
    void onNext(std::string_view) override {}
    void onComplete() override {}
    void onError(std::exception_ptr) override {}
    ResponseBody body() override { return {}; }
};

class StringHandler : public BodyHandler {
public:
    std::unique_ptr<BodySubscriber> apply(int, const HttpHeaders& headers) const override {
        return std::make_unique<StringSubscriber>(headers);
    }
};

class FileHandler : public BodyHandler {
public:
    explicit FileHandler(std::filesystem::path path) : path_(std::move(path)) {}
    std::unique_ptr<BodySubscriber> apply(int, const HttpHeaders&) const override {
        // Applying the same handler again reopens and truncates the same path, so a later response
        // replaces an earlier one.
        return std::make_unique<FileSubscriber>(path_);
    }

private:
    std::filesystem::path path_;
};

class DiscardingHandler : public BodyHandler {
public:
    std::unique_ptr<BodySubscriber> apply(int, const HttpHeaders&) const override {
        return std::make_unique<DiscardingSubscriber>();
    }
};

} // namespace

std::string_view versionName(HttpVersion version) {
    // Whatever is not HTTP_2 is named "HTTP_1_1"; a new enum value needs its own case here.
    return version == HttpVersion::HTTP_2 ? "HTTP_2" : "HTTP_1_1";
}

ResponseBody ResponseBody::ofText(std::string text) {
    ResponseBody body;
    // kind_ and text_ are set together: text() and toString() dereference the pointer on the word
    // of kind_ alone.
    body.kind_ = Kind::Text;
    body.text_ = std::make_shared<const std::string>(std::move(text));
    return body;
}

ResponseBody ResponseBody::ofFile(std::filesystem::path path) {
    ResponseBody body;
    body.kind_ = Kind::File;
    body.file_ = std::move(path);
    return body;
}

const std::string& ResponseBody::text() const {
    if (kind_ != Kind::Text) {
        throw util::InvalidStateError("The response body is not text");
    }
    return *text_;
}

const std::filesystem::path& ResponseBody::file() const {
    if (kind_ != Kind::File) {
        throw util::InvalidStateError("The response body is not a file");
    }
    return file_;
}

std::string ResponseBody::toString() const {
    // Unlike text() and file(), this accepts every kind, so a caller can log a body without asking
    // what it holds.
    switch (kind_) {
    case Kind::Text:
        return *text_;
    case Kind::File:
        return file_.string();
    case Kind::None:
        break;
    }
    return "";
}

BodyHandlerPtr BodyHandlers::ofString() {
    // Initialised once, even when several threads make the first call together.
    static const BodyHandlerPtr handler = std::make_shared<StringHandler>();
    return handler;
}

BodyHandlerPtr BodyHandlers::ofFile(std::filesystem::path path) {
    return std::make_shared<FileHandler>(std::move(path));
}

BodyHandlerPtr BodyHandlers::discarding() {
    static const BodyHandlerPtr handler = std::make_shared<DiscardingHandler>();
    return handler;
}

std::string HttpResponse::toString() const {
    // Reads through the virtual getters, so a derived response is described by what its own
    // overrides return.
    return "(" + request().method() + " " + Url::redacted(uri()) + ") " +
           std::to_string(statusCode());
}

// The parts are taken by value and moved in. uri() has no field of its own and reads from
// request_.
BasicHttpResponse::BasicHttpResponse(int statusCode, HttpHeaders headers, HttpRequest request,
                                     HttpVersion version, ResponseBody body)
    : statusCode_(statusCode), headers_(std::move(headers)), request_(std::move(request)),
      version_(version), body_(std::move(body)) {}

} // namespace kelpforge::core::http
