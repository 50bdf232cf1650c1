#pragma once

#include "core/http/HttpResponse.hpp"
#include "core/json/JsonProvider.hpp"

namespace kelpforge::core::http {

// A response whose text body is read as a JSON object, parsed anew on every body() call; the rest
// is the wrapped response's.
class JsonHttpResponse {
public:
    JsonHttpResponse(json::JsonProvider mapper, HttpResponsePtr response);

    // Throws InvalidArgumentError when the body is not JSON or not a JSON object; the response
    // stays usable.
    json::Json body() const;
    int statusCode() const { return response_->statusCode(); }
    const HttpHeaders& headers() const { return response_->headers(); }
    const HttpRequest& request() const { return response_->request(); }
    const std::string& uri() const { return response_->uri(); }
    HttpVersion version() const { return response_->version(); }
    const HttpResponsePtr& response() const { return response_; }

    std::string toString() const { return response_->toString(); }

private:
    json::JsonProvider mapper_;
    HttpResponsePtr response_;
};

} // namespace kelpforge::core::http
