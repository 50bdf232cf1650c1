#include "core/http/HttpClient.hpp"
#include "core/http/Url.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace kelpforge::core::http {
namespace {

using namespace std::chrono_literals;

struct OriginCase {
    std::string name;
    std::string a;
    std::string b;
    bool same;
};

class SameOriginTest : public testing::TestWithParam<OriginCase> {};

TEST_P(SameOriginTest, DecidesWhoGetsCredentials) {
    EXPECT_EQ(Url::sameOrigin(GetParam().a, GetParam().b), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SameOriginTest,
    testing::Values(OriginCase{"PathsDiffer", "https://k8s:6443/api", "https://k8s:6443/x?y", true},
                    OriginCase{"DefaultPortFilledIn", "https://K8S/api", "https://k8s:443", true},
                    OriginCase{"PortDiffers", "https://k8s:6443", "https://k8s:6444", false},
                    OriginCase{"SchemeDiffers", "https://k8s", "http://k8s:443", false},
                    OriginCase{"UserInfoInFrontOfAnotherHost", "http://127.0.0.1:1",
                               "http://127.0.0.1:1@127.0.0.1:2/x", false},
                    OriginCase{"UserInfoIgnored", "https://k8s", "https://u:p@k8s/", true},
                    OriginCase{"NotAUrl", "/api", "/api", false}),
    [](const auto& info) { return info.param.name; });

TEST(UrlRedactionTest, MasksUserInformationOnly) {
    EXPECT_EQ(Url::redacted("https://admin:pw@k8s:6443/api?x=a@b"),
              "https://***@k8s:6443/api?x=a@b");
    EXPECT_EQ(Url::redacted("https://k8s/a@b"), "https://k8s/a@b");
    EXPECT_EQ(Url::redactedIn("Failed to connect to 'http://u:s3cr3t@h:1/x' and "
                              "https://v:w@g/y: refused"),
              "Failed to connect to 'http://***@h:1/x' and https://***@g/y: refused");
}

struct CheckCase {
    std::string name;
    std::function<void()> build;
};

class RequestCheckTest : public testing::TestWithParam<CheckCase> {};

// Refused before anything is sent, and the value (possibly a credential) never in the message.
TEST_P(RequestCheckTest, RefusesControlCharactersWithoutPrintingTheValue) {
    try {
        GetParam().build();
        FAIL() << "accepted";
    } catch (const util::InvalidArgumentError& error) {
        std::string message = error.what();
        EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestCheckTest,
    testing::Values(
        CheckCase{"LineBreakInAValue",
                  [] { HttpRequest::newBuilder("http://h/").header("Authorization", "s3cr3t\n"); }},
        CheckCase{"NulInAValue",
                  [] {
                      HttpRequest::newBuilder("http://h/")
                          .setHeader("X-Token", std::string("s3c\0r3t", 7));
                  }},
        CheckCase{"ColonInAName",
                  [] { HttpRequest::newBuilder("http://h/").header("X-s3cr3t: injected", "v"); }},
        CheckCase{"EmptyName", [] { HttpRequest::newBuilder("http://h/").header("", "v"); }},
        CheckCase{"ControlCharacterInThePath",
                  [] {
                      HttpRequest::newBuilder("http://u:s3cr3t@h/a\x01"
                                              "b")
                          .build();
                  }},
        CheckCase{"LineBreakInThePath",
                  [] { HttpRequest::newBuilder("http://h/a\r\nX-Forged: 1").build(); }}),
    [](const auto& info) { return info.param.name; });

TEST(RequestCheckTest, TabInAValueIsAllowed) {
    auto request = HttpRequest::newBuilder("http://h/").header("X-A", "a\tb").build();
    EXPECT_EQ(request.headers().firstValue("X-A"), "a\tb");
}

TEST(TransportErrorTest, UserInformationIsMaskedInTheMessage) {
    auto client = HttpClient::newBuilder().build();
    // Port 1 on the loopback address refuses at once.
    auto request = HttpRequest::newBuilder("http://admin:s3cr3t@127.0.0.1:1/x").build();
    try {
        client->send(request, BodyHandlers::discarding());
        FAIL() << "sent";
    } catch (const util::IoError& error) {
        std::string message = error.what();
        EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
        EXPECT_NE(message.find("http://***@127.0.0.1:1/x"), std::string::npos) << message;
    }
    client->close();
}

} // namespace
} // namespace kelpforge::core::http
