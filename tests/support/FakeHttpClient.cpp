/*
 * Answers HTTP requests from memory: send() records the request, picks an answer under the mutex
 * and builds the response after releasing it. sendAsync() goes through send(), so both share one
 * script and one record.
 */
#include "support/FakeHttpClient.hpp"

namespace kelpforge::support {

using namespace core::http;

void FakeHttpClient::script(Answer answer) {
    std::lock_guard guard(mutex_);
    script_.push_back(std::move(answer));
}

void FakeHttpClient::answerAlways(Answer answer) {
    std::lock_guard guard(mutex_);
    standing_ = std::move(answer);
}

std::vector<HttpRequest> FakeHttpClient::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

std::vector<std::string> FakeHttpClient::methods() const {
    std::vector<std::string> out;
    // requests() takes the mutex itself and returns a copy; locking here as well would deadlock.
    for (const auto& request : requests()) {
        out.push_back(request.method());
    }
    return out;
}

HttpResponsePtr FakeHttpClient::send(const HttpRequest& request, const BodyHandlerPtr&) {
    Answer answer;
    {
        std::lock_guard guard(mutex_);
        requests_.push_back(request);
        if (script_.empty()) {
            // Copied, not moved, so it can serve again. With two scripted answers, the third
            // request and later ones get this one.
            answer = standing_;
        } else {
            answer = std::move(script_.front());
            script_.pop_front();
        }
    }
    return std::make_shared<BasicHttpResponse>(answer.status, std::move(answer.headers), request,
                                               HttpVersion::HTTP_2,
                                               ResponseBody::ofText(std::move(answer.body)));
}

core::lang::Future<HttpResponsePtr> FakeHttpClient::sendAsync(const HttpRequest& request,
                                                              const BodyHandlerPtr& handler) {
    // The work is done on the calling thread, and the future is already complete when returned.
    return core::lang::Future<HttpResponsePtr>::completed(send(request, handler));
}

} // namespace kelpforge::support
