/*
 * Checks the JSON view of a response over an in-memory 404: the body is parsed on demand and must
 * be an object, while status, headers and version come from the wrapped response.
 */
#include "core/http/JsonHttpResponse.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::http {
namespace {

JsonHttpResponse jsonOf(const std::string& body) {
    return JsonHttpResponse(
        json::JsonProvider(),
        std::make_shared<BasicHttpResponse>(404, HttpHeaders{{"X-Dry-Run", "true"}},
                                            HttpRequest::newBuilder("http://h/api").build(),
                                            HttpVersion::HTTP_2, ResponseBody::ofText(body)));
}

TEST(JsonHttpResponseTest, ParsesTheBodyAnewOnEveryRead) {
    auto response = jsonOf(R"({"kind":"Status","code":404})");
    auto first = response.body();
    first["kind"] = "changed";
    // Had both reads shared one parsed object, the change to first would show up here.
    EXPECT_EQ("Status", response.body()["kind"]);
    EXPECT_TRUE(jsonOf("{}").body().empty());
    EXPECT_EQ("(GET http://h/api) 404", response.toString());
}

TEST(JsonHttpResponseTest, ABodyThatIsNoObjectFailsButTheResponseStaysUsable) {
    // The first two are valid JSON but not objects, the third does not parse; one error type
    // covers them.
    for (const std::string body : {"[]", "\"text\"", "not json"}) {
        auto response = jsonOf(body);
        EXPECT_THROW(response.body(), util::InvalidArgumentError) << body;
        EXPECT_EQ(404, response.statusCode());
        EXPECT_EQ("true", response.headers().firstValue("x-dry-run").value_or(""));
        EXPECT_EQ(HttpVersion::HTTP_2, response.version());
    }
}

} // namespace
} // namespace kelpforge::core::http
