/*
 * Checks how kubeconfig sources, or settings alone, become a KubeConnection. Sources are first
 * merged into one LoadedKubeConfig, where binding errors and rewritten paths show up, and the
 * resolver then derives the address, namespace, authorization and TLS values from the merged
 * document. The cases look only at returned values and thrown errors.
 */
#include "core/kube/KubeConnectionResolver.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLoggers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelpforge::core::kube {
namespace {

namespace fs = std::filesystem;

// The folder is the base for relative paths in this source; leaving it out stands for inline text,
// whose paths stay as written.
LoadedKubeConfig::Source source(const std::string& location, const std::string& json,
                                std::optional<fs::path> folder = std::nullopt) {
    return {location, json::Json::parse(json), std::move(folder)};
}

KubeConnectionResolver resolver(KubeSettings settings = {}) {
    return KubeConnectionResolver(std::move(settings),
                                  logging::TavoroLoggers::getLogger("test.KubeConnectionResolver"));
}

// The server has no scheme and ends in a slash, and the user has both a password and a token, so
// one document shows the address clean-up and the choice of credentials.
const char* kOneContext = R"({"current-context": "ctx",
  "clusters": [{"name": "c", "cluster": {"server": "k8s:443/", "certificate-authority": "ca.pem"}}],
  "contexts": [{"name": "ctx", "context": {"cluster": "c", "user": "u", "namespace": "team"}}],
  "users": [{"name": "u", "user": {"username": "me", "password": "pw", "token": "t"}}]})";

TEST(KubeConnectionResolverTest, ExplicitModeFromTheSettingsAlone) {
    KubeSettings settings;
    settings.api = "https://k8s:6443/";
    // The line break must not reach the header value: "t\n" has to give "Bearer t". The address
    // likewise loses its trailing slash.
    settings.token = "t\n";
    settings.validateSSL = false;
    KubeConnection connection = resolver(settings).resolveExplicit();
    EXPECT_EQ(connection.baseApi, "https://k8s:6443");
    EXPECT_EQ(connection.nameSpace, "default");
    EXPECT_EQ(connection.authorization, "Bearer t");
    ASSERT_TRUE(connection.tls);
    // The single validateSSL setting turns off both the peer check and the host check.
    EXPECT_FALSE(connection.tls->verifyPeer);
    EXPECT_FALSE(connection.tls->verifyHost);
}

TEST(KubeConnectionResolverTest, ContextClusterUserAndNamespaceWithoutASocket) {
    auto loaded = LoadedKubeConfig::merge({source("in-memory", kOneContext)});
    // Inline text keeps a relative path relative: the authority file is read from the working
    // folder, where there is none.
    EXPECT_THROW(resolver().resolve(loaded), util::InvalidStateError);
    auto user = loaded.document.getUsers()->at(0).getUser();
    EXPECT_EQ(user->getUsername(), "me");

    // cluster and clusters are copies, so removing the authority takes effect only once both have
    // been set back, before the second resolve.
    auto cluster = loaded.document.getClusters()->at(0).getCluster();
    cluster->setCertificateAuthority(std::nullopt);
    auto clusters = loaded.document.getClusters();
    clusters->at(0).setCluster(cluster);
    loaded.document.setClusters(clusters);
    KubeConnection connection = resolver().resolve(loaded);
    // "k8s:443/" gains the https scheme and loses its slash.
    EXPECT_EQ(connection.baseApi, "https://k8s:443");
    EXPECT_EQ(connection.nameSpace, "team");
    EXPECT_EQ(connection.authorization, "Basic bWU6cHc="); // Basic wins over the token
    ASSERT_TRUE(connection.tls);
    // Having no authority does not relax checking: verification stays on and caPem is simply
    // empty.
    EXPECT_TRUE(connection.tls->verifyPeer);
    EXPECT_TRUE(connection.tls->caPem.empty());
}

TEST(KubeConnectionResolverTest, FilePathsBecomeAbsoluteAgainstTheirOwnFile) {
    auto loaded = LoadedKubeConfig::merge(
        {source("/a/config", kOneContext, fs::path("/a")),
         source("/b/config",
                R"({"users": [{"name": "v", "user": {"tokenFile": "token", "client-key": "/k"}}]})",
                fs::path("/b"))});
    // Locations are joined with a colon in source order.
    EXPECT_EQ(loaded.location, "/a/config:/b/config");
    EXPECT_EQ(loaded.document.getClusters()->at(0).getCluster()->getCertificateAuthority(),
              "/a/ca.pem");
    // Users from both files end up in one list in source order, so v sits at index 1 after u. Its
    // relative token path is joined to /b, the folder of its own file, while the absolute /k is
    // kept.
    auto second = loaded.document.getUsers()->at(1).getUser();
    EXPECT_EQ(second->getTokenFile(), "/b/token");
    EXPECT_EQ(second->getClientKey(), "/k");
}

TEST(KubeConnectionResolverTest, ABindingFailureNamesItsFile) {
    try {
        // The first source binds without trouble, so the message must single out the second, where
        // clusters is text instead of a list. The error type here is InvalidStateError, unlike the
        // InvalidArgumentError that direct binding throws.
        LoadedKubeConfig::merge(
            {source("/a/config", kOneContext), source("/b/config", R"({"clusters": "none"})")});
        FAIL() << "bound";
    } catch (const util::InvalidStateError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("Can't read '/b/config': "))
            << error.what();
    }
}

} // namespace
} // namespace kelpforge::core::kube
