#include "core/kube/SecretMasker.hpp"
#include "core/http/LoggingClient.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelpforge::core::kube {
namespace {

using http::BodyPublishers;
using http::HttpRequest;

const std::string kSecrets = "http://h/api/v1/namespaces/n/secrets";
const std::string kSecret = R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},)"
                            R"("data":{"k":"c2VjcmV0"},"stringData":{"p":"pw"},"type":"Opaque"})";
const std::string kSecretMasked = R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},)"
                                  R"("data":{"k":"***"},"stringData":{"p":"***"},"type":"Opaque"})";

struct MaskCase {
    std::string name;
    std::string uri;
    std::string body;
    std::string logged;
};

class SecretMaskerTest : public testing::TestWithParam<MaskCase> {};

// Through the request log, as the cluster connection uses it: the request's -d part and the
// response dump both show the masked body.
TEST_P(SecretMaskerTest, LogsNoSecretValue) {
    const auto& c = GetParam();
    auto request =
        HttpRequest::newBuilder(c.uri).method("PATCH", BodyPublishers::ofString(c.body)).build();
    std::string line = http::LoggingClient::toCurl(request, &SecretMasker::mask);
    std::string quoted;
    for (char ch : c.logged) {
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    EXPECT_EQ(line, "curl -XPATCH  " + c.uri + " -d '" + quoted + "'");
    http::BasicHttpResponse response(200, {}, request, http::HttpVersion::HTTP_1_1,
                                     http::ResponseBody::ofText(c.body));
    EXPECT_EQ(http::LoggingClient::toResponse(response, &SecretMasker::mask),
              "HTTP HTTP_1_1\n\n\n" + c.logged);
    for (const char* secret : {"c2VjcmV0", "\"pw\"", "s3cr3t"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SecretMaskerTest,
    testing::Values(
        MaskCase{"SecretValues", kSecrets, kSecret, kSecretMasked},
        MaskCase{"SecretElsewhereByItsKind", "http://h/apis/x/v1/things", kSecret, kSecretMasked},
        MaskCase{"MergePatch", kSecrets + "/s", R"({"data":{"k":"dg=="}})",
                 R"({"data":{"k":"***"}})"},
        MaskCase{"JsonPatchOfOneValue", kSecrets + "/s",
                 R"([{"op":"replace","path":"/data/k","value":"dg=="}])",
                 R"([{"op":"replace","path":"/data/k","value":"***"}])"},
        MaskCase{"JsonPatchReplacingTheRoot", kSecrets + "/s",
                 R"([{"op":"replace","path":"","value":{"kind":"Secret","data":{"k":"s3cr3t"}}}])",
                 R"([{"op":"replace","path":"","value":{"kind":"Secret","data":{"k":"***"}}}])"},
        MaskCase{"JsonPatchOfTheLastApplied", kSecrets + "/s",
                 R"([{"op":"add","path":"/metadata/annotations/)"
                 R"(kubectl.kubernetes.io~1last-applied-configuration","value":"s3cr3t"}])",
                 R"([{"op":"add","path":"/metadata/annotations/)"
                 R"(kubectl.kubernetes.io~1last-applied-configuration","value":"***"}])"},
        MaskCase{"LastAppliedAnnotation", kSecrets,
                 R"({"kind":"Secret","metadata":{"name":"s","annotations":{"a":"b",)"
                 R"("kubectl.kubernetes.io/last-applied-configuration":)"
                 R"("{\"data\":{\"k\":\"s3cr3t\"}}"}},"data":{"k":"dg=="}})",
                 R"({"kind":"Secret","metadata":{"name":"s","annotations":{"a":"b",)"
                 R"("kubectl.kubernetes.io/last-applied-configuration":"***"}},)"
                 R"("data":{"k":"***"}})"},
        MaskCase{"SecretList", kSecrets, R"({"kind":"SecretList","items":[{"data":{"a":"eA=="}}]})",
                 R"({"kind":"SecretList","items":[{"data":{"a":"***"}}]})"},
        MaskCase{"WatchEvents", kSecrets + "?watch=1",
                 R"({"type":"ADDED","object":{"kind":"Secret","data":{"k":"s3cr3t"}}})"
                 "\n"
                 R"({"type":"MODIFIED","object":{"kind":"Secret","data":{"k":"s3cr3t"}}})"
                 "\n",
                 R"({"type":"ADDED","object":{"kind":"Secret","data":{"k":"***"}}})"
                 "\n"
                 R"({"type":"MODIFIED","object":{"kind":"Secret","data":{"k":"***"}}})"
                 "\n"},
        MaskCase{"YamlOnASecretsPath", kSecrets + "/s?fieldManager=kelpforge",
                 "kind: Secret\nstringData:\n  p: s3cr3t\n", "***"},
        MaskCase{"UnreadableOnASecretsPath", kSecrets, "{\"data\": {\"k\": \"s3cr3t\"", "***"},
        MaskCase{"ConfigMapLeftAlone", "http://h/api/v1/namespaces/n/configmaps",
                 R"({"kind":"ConfigMap","data":{"k":"v"}})",
                 R"({"kind":"ConfigMap","data":{"k":"v"}})"},
        MaskCase{"YamlElsewhereLeftAlone", "http://h/api/v1/namespaces/n/configmaps",
                 "kind: ConfigMap\ndata:\n  k: v\n", "kind: ConfigMap\ndata:\n  k: v\n"},
        MaskCase{"SecretsLikeNameIsNoSecretsPath", "http://h/api/v1/namespaces/secretsx/pods",
                 "a: b", "a: b"}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace kelpforge::core::kube
