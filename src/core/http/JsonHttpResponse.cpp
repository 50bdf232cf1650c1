/*
 * Wraps a response and parses its text as a JSON object on demand; the constructor refuses a null
 * response, so body() dereferences the pointer unchecked.
 */
#include "core/http/JsonHttpResponse.hpp"

#include "core/util/Errors.hpp"

namespace kelpforge::core::http {

JsonHttpResponse::JsonHttpResponse(json::JsonProvider mapper, HttpResponsePtr response)
    : mapper_(mapper), response_(std::move(response)) {
    if (!response_) {
        throw util::InvalidArgumentError("A JSON response needs a response to wrap");
    }
}

json::Json JsonHttpResponse::body() const {
    auto value = mapper_.read(response_->body().text());
    // Text like [1] or 42 parses, yet stops here.
    if (!value.is_object()) {
        throw util::InvalidArgumentError("The body of " + response_->toString() +
                                         " is not a JSON object");
    }
    return value;
}

} // namespace kelpforge::core::http
