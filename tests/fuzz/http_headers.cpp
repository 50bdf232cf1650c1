// What a server or the user writes about time: the pause headers of a 429 answer (Retry-After as
// seconds or an HTTP date, the X-Rate-Limit-Reset family) and ISO-8601 durations of the HTTP
// settings. Input lines "Name: value" become the answer's headers; the whole input is also read
// as a Retry-After value and as a duration. Any input ends in a pause of 0 ms or more, a duration,
// or an InvalidArgumentError.
#include "FuzzSupport.hpp"

#include "core/http/RateLimitedClient.hpp"
#include "core/util/Durations.hpp"

#include <cstddef>
#include <cstdint>

using namespace kelpforge::core::http;
using kelpforge::fuzz::check;
using kelpforge::fuzz::refusesCleanly;

namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr int64_t kNow = 784111777000;

void pause(const HttpHeaders& headers) {
    static RateLimiter limiter(100, 1000, [] { return kNow; });
    BasicHttpResponse response(429, headers, HttpRequest::newBuilder("http://127.0.0.1/").build(),
                               HttpVersion::HTTP_1_1, ResponseBody());
    int64_t millis = -1;
    if (refusesCleanly([&] { millis = RateLimitedClient::findPause(response, limiter); })) {
        check(millis >= 0, "negative pause " + std::to_string(millis));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = kelpforge::fuzz::asText(data, size);
    HttpHeaders headers;
    for (const auto& line : kelpforge::fuzz::split(text, '\n')) {
        size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0) {
            headers.add(line.substr(0, colon), line.substr(colon + 1));
        }
    }
    pause(headers);
    pause(HttpHeaders{{"Retry-After", std::string(text)}});
    (void)kelpforge::core::util::Durations::parseIso8601(text);
    return 0;
}
