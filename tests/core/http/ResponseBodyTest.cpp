#include "core/http/DryRunClient.hpp"
#include "core/http/LoggingClient.hpp"
#include "core/http/RateLimitedClient.hpp"
#include "logging/TavoroLogger.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::http {
namespace {

struct LengthCase {
    std::string name;
    std::string contentLength; // empty: no header
    bool reserved;             // the buffer is sized from it up front
};

class StringBodyLengthTest : public ::testing::TestWithParam<LengthCase> {};

// The text is received into one buffer of the announced size; a length that is missing, not a
// number or implausibly large leaves the buffer to grow, and the body is the same either way.
TEST_P(StringBodyLengthTest, ReceivesIntoOneBufferOfTheAnnouncedSize) {
    constexpr size_t kSize = 100000;
    HttpHeaders headers;
    if (!GetParam().contentLength.empty()) {
        headers.add("Content-Length", GetParam().contentLength);
    }
    auto subscriber = BodyHandlers::ofString()->apply(200, headers);
    std::string chunk(1000, 'x');
    for (size_t sent = 0; sent < kSize; sent += chunk.size()) {
        subscriber->onNext(chunk);
    }
    subscriber->onComplete();
    ResponseBody body = subscriber->body();
    ASSERT_EQ(body.text(), std::string(kSize, 'x'));
    if (GetParam().reserved) {
        EXPECT_EQ(body.text().capacity(), kSize);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, StringBodyLengthTest,
    ::testing::Values(LengthCase{"Announced", "100000", true}, LengthCase{"Missing", "", false},
                      LengthCase{"NotANumber", "100000x", false},
                      LengthCase{"Negative", "-5", false},
                      LengthCase{"BeyondTheReservationLimit", "99999999999999", false}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

// The transport seen from the decorators: answers every request with the same response.
class FixedClient : public HttpClient {
public:
    explicit FixedClient(HttpResponsePtr response) : response_(std::move(response)) {}
    std::optional<std::chrono::milliseconds> connectTimeout() const override {
        return std::nullopt;
    }
    Redirect followRedirects() const override { return Redirect::NEVER; }
    HttpVersion version() const override { return HttpVersion::HTTP_2; }
    std::shared_ptr<lang::Executor> executor() const override { return nullptr; }
    HttpResponsePtr send(const HttpRequest&, const BodyHandlerPtr&) override { return response_; }
    lang::Future<HttpResponsePtr> sendAsync(const HttpRequest&, const BodyHandlerPtr&) override {
        return lang::Future<HttpResponsePtr>::completed(response_);
    }

private:
    HttpResponsePtr response_;
};

// A large body reaches the caller through every decorator, the request log writing it too, in
// the buffer the transport filled: nothing on the way copies it.
TEST(ResponseBodyTest, DecoratorsHandTheTransportsBufferOn) {
    auto request = HttpRequest::newBuilder("http://127.0.0.1:1/api/big").GET().build();
    auto original =
        std::make_shared<BasicHttpResponse>(200, HttpHeaders{}, request, HttpVersion::HTTP_1_1,
                                            ResponseBody::ofText(std::string(1 << 20, 'x')));
    const char* buffer = original->body().text().data();

    auto logger = std::make_shared<logging::TavoroLogger>("test.ResponseBody");
    logger->setLevel(logging::Level::INFO);
    logger->setUseParentHandlers(false);
    std::shared_ptr<HttpClient> chain = std::make_shared<FixedClient>(original);
    chain = std::make_shared<DryRunClient>(chain, true);
    chain = std::make_shared<LoggingClient>(logger, chain);
    chain = std::make_shared<RateLimitedClient>(chain, std::make_shared<RateLimiter>(100, 1000));

    auto response = chain->sendAsync(request, BodyHandlers::ofString()).get();
    EXPECT_EQ(response->body().text().data(), buffer);
    EXPECT_EQ(chain->send(request, BodyHandlers::ofString())->body().text().data(), buffer);
    // Copies of a body share its text.
    ResponseBody copy = response->body();
    EXPECT_EQ(copy.text().data(), buffer);
}

} // namespace
} // namespace kelpforge::core::http
