/*
 * Checks how kubeconfig JSON binds to the KubeConfig value types and how those types compare, hash
 * and print. Several cases bind the same sample document, so an edit to that sample can shift
 * expectations in more than one of them. Other cases build a nested value through its setters,
 * where the exact set of filled fields matters more than the parsing.
 */
#include "core/kube/KubeConfig.hpp"
#include "core/json/JsonRecord.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Hashing.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::kube {
namespace {

using json::Json;

// Parsing and binding are two steps: malformed text stops in Json::parse, while well-formed JSON
// of the wrong kind gets as far as fromJsonValue.
KubeConfig bind(const std::string& text) {
    return json::fromJsonValue<KubeConfig>(Json::parse(text));
}

// Cluster a sets the skip flag and cluster b leaves it out, so both outcomes can be read from one
// document. The values pw, t0k and S0VZ must stay unique to the secret fields, because a later
// case searches the whole printed text for them.
const char* kDocument = R"({
  "apiVersion": "v1", "kind": "Config", "current-context": "dev", "preferences": {},
  "clusters": [
    {"name": "a", "cluster": {"server": "https://a:6443", "insecure-skip-tls-verify": true,
                              "proxy-url": "http://proxy:3128",
                              "extensions": [{"name": "x", "extension": {"k": [1, {"n": null}]}}]}},
    {"name": "b", "cluster": {"server": "b:443", "certificate-authority": "ca.pem"}}
  ],
  "contexts": [{"name": "dev", "context": {"cluster": "a", "user": "u", "namespace": "team"}}],
  "users": [{"name": "u", "user": {"username": "me", "password": "pw", "token": "t0k",
                                   "tokenFile": "token.txt", "client-key-data": "S0VZ",
                                   "exec": {"command": "x"}}}]
})";

TEST(KubeConfigTest, EmptyObjectLeavesEverythingAbsent) {
    KubeConfig empty = bind("{}");
    EXPECT_FALSE(empty.getApiVersion());
    EXPECT_FALSE(empty.getCurrentContext());
    EXPECT_FALSE(empty.getClusters());
    EXPECT_FALSE(empty.getContexts());
    EXPECT_FALSE(empty.getUsers());
    EXPECT_EQ(empty, KubeConfig());
    // The full text also fixes the field order and covers kind, which none of the getter checks
    // above reads.
    EXPECT_EQ(empty.toString(), "KubeConfig(apiVersion=null, kind=null, currentContext=null, "
                                "clusters=null, contexts=null, users=null)");
}

TEST(KubeConfigTest, BindsTheKubectlKeysAndDropsOthers) {
    KubeConfig config = bind(kDocument);
    EXPECT_EQ(config.getCurrentContext(), "dev");
    const auto& clusters = *config.getClusters();
    // ASSERT stops the case here on a wrong size, before the indexing below could run past the end
    // of the list.
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(clusters[0].getName(), "a");
    EXPECT_TRUE(clusters[0].getCluster()->isInsecureSkipTlsVerify());
    // Cluster b has no such key, and a missing flag must read as false.
    EXPECT_FALSE(clusters[1].getCluster()->isInsecureSkipTlsVerify());
    EXPECT_EQ(clusters[1].getCluster()->getCertificateAuthority(), "ca.pem");
    const auto& extension = clusters[0].getCluster()->getExtensions()->at(0);
    // An extension is kept as free-form JSON, so the null inside the array has to survive instead
    // of being dropped like an absent field.
    EXPECT_EQ(extension.getExtension()->dump(), R"({"k":[1,{"n":null}]})");
    const auto& context = *config.getContexts()->at(0).getContext();
    EXPECT_EQ(context.getNamespace(), "team");
    const auto& user = *config.getUsers()->at(0).getUser();
    EXPECT_EQ(user.getClientKeyData(), "S0VZ");
    EXPECT_EQ(user.getTokenFile(), "token.txt");
}

TEST(KubeConfigTest, EqualityHashAndOrder) {
    KubeConfig first = bind(kDocument);
    KubeConfig second = bind(kDocument);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.hashCode(), second.hashCode());

    // users and user are copies, so the new token reaches second only after setUser puts the user
    // back in the list and setUsers puts the list back in the config. Without either call the two
    // configs would still be equal.
    auto users = *second.getUsers();
    auto user = *users[0].getUser();
    user.setToken("other");
    users[0].setUser(user);
    second.setUsers(users);
    EXPECT_NE(first, second);

    KubeConfig reordered = bind(kDocument);
    auto clusters = *reordered.getClusters();
    // The same two clusters in another order make a different config: list order counts in
    // equality.
    std::swap(clusters[0], clusters[1]);
    reordered.setClusters(clusters);
    EXPECT_NE(first, reordered);

    KubeConfig::NamedExtension x;
    // Each side parses its own text, so equality and hash have to come from the JSON content and
    // not from a shared value.
    x.setExtension(Json::parse(R"({"a": {"b": 1}})"));
    KubeConfig::NamedExtension y;
    y.setExtension(Json::parse(R"({"a": {"b": 1}})"));
    EXPECT_EQ(x, y);
    EXPECT_EQ(x.hashCode(), y.hashCode());
}

TEST(KubeConfigTest, ClusterHashTakesTheFlagFirst) {
    KubeConfig::Cluster cluster;
    cluster.setServer("https://a");
    cluster.setInsecureSkipTlsVerify(true);
    std::optional<std::string> absent;
    // The hash takes the flag before the server, although the text form below prints it fourth.
    // The three absent arguments match the unset authority fields and extensions; they are all
    // string optionals here, so an empty optional must hash the same whatever type it would hold.
    EXPECT_EQ(cluster.hashCode(),
              util::hashing::combine(true, std::string("https://a"), absent, absent, absent));
    EXPECT_EQ(cluster.toString(),
              "KubeConfig.Cluster(server=https://a, certificateAuthority=null, "
              "certificateAuthorityData=null, insecureSkipTlsVerify=true, extensions=null)");
}

TEST(KubeConfigTest, TextFormHidesSecrets) {
    KubeConfig config = bind(kDocument);
    const auto& user = *config.getUsers()->at(0).getUser();
    std::string text = user.toString();
    // Secrets that are set print as ***, while a path such as tokenFile prints as it is. The exec
    // entry of the sample leaves no trace in the text.
    EXPECT_EQ(text, "KubeConfig.User(username=me, password=***, token=***, tokenFile=token.txt, "
                    "clientCertificate=null, clientCertificateData=null, clientKey=null, "
                    "clientKeyData=***)");
    // An unset secret prints null rather than ***, so the mask still tells a reader that a value
    // is present.
    KubeConfig::User none;
    EXPECT_NE(none.toString().find("password=null, token=null"), std::string::npos);
    std::string document = bind(kDocument).toString();
    EXPECT_EQ(document.find("pw"), std::string::npos);
    EXPECT_EQ(document.find("t0k"), std::string::npos);
    EXPECT_EQ(document.find("S0VZ"), std::string::npos);
    EXPECT_NE(document.find("KubeConfig.NamedContext(name=dev, context=KubeConfig.Context("
                            "cluster=a, namespace=team, user=u, certificateAuthority=null, "
                            "extensions=null))"),
              std::string::npos);
}

TEST(KubeConfigTest, WrongValueKindFailsNamingThePlace) {
    try {
        // The server is an object where text is expected. The error must give the path to it with
        // zero-based list positions, so the first cluster appears as /clusters/0.
        bind(R"({"clusters": [{"name": "a", "cluster": {"server": {"url": "x"}}}]})");
        FAIL() << "bound";
    } catch (const util::InvalidArgumentError& error) {
        EXPECT_NE(std::string(error.what()).find("/clusters/0/cluster/server"), std::string::npos)
            << error.what();
    }
}

} // namespace
} // namespace kelpforge::core::kube
