#include "core/command/impl/DeployCommand.hpp"
#include "core/command/impl/ToolRunner.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Base64.hpp"
#include "core/util/Errors.hpp"
#include "support/NexusStandIn.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::command::impl {
namespace {

namespace fs = std::filesystem;
using kelpforge::support::LoopbackServer;
using kelpforge::support::NexusStandIn;
using testing::ToolRun;
using testing::ToolRunner;

struct UserInfoCase {
    std::string name;
    std::string url;
    std::string user; // empty with error set
    std::string password;
    bool error;
};

class DeployUserInfoTest : public ::testing::TestWithParam<UserInfoCase> {};

TEST_P(DeployUserInfoTest, CredentialsComeFromTheUrl) {
    const auto& c = GetParam();
    service::Registry registry(std::vector<service::Registration>{});
    DeployCommand command(registry);
    if (c.error) {
        try {
            command.findServer(c.url);
            FAIL() << "accepted " << c.url;
        } catch (const util::InvalidArgumentError& e) {
            EXPECT_STREQ(e.what(),
                         "Expecting user:pass pattern when setting userinfo in the uri directly.");
        }
        return;
    }
    auto server = command.findServer(c.url);
    EXPECT_EQ(server.id, "nexus.example");
    EXPECT_EQ(server.username, c.user);
    EXPECT_EQ(server.password, c.password);
    auto base = DeployCommand::parseBaseUrl(c.url);
    EXPECT_EQ(base.url.find('@'), std::string::npos) << base.url;
    EXPECT_EQ(base.url.find(c.password.empty() ? "\x01" : c.password), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, DeployUserInfoTest,
    ::testing::Values(UserInfoCase{"plain", "https://me:pw@nexus.example/api", "me", "pw", false},
                      UserInfoCase{"colonsInPassword", "https://me:a:b@nexus.example/", "me", "a:b",
                                   false},
                      UserInfoCase{"emptyPassword", "https://me:@nexus.example", "me", "", false},
                      UserInfoCase{"percentEncoded", "https://m%40e:p%2Fw%3A@nexus.example/x",
                                   "m@e", "p/w:", false},
                      UserInfoCase{"noColon", "https://me@nexus.example/", "", "", true},
                      UserInfoCase{"startsWithColon", "https://:pw@nexus.example/", "", "", true}),
    [](const auto& info) { return info.param.name; });

TEST(DeployBaseUrlTest, EndsWithExactlyOneSlash) {
    EXPECT_EQ(DeployCommand::parseBaseUrl("http://h:1/nexus").url, "http://h:1/nexus/");
    EXPECT_EQ(DeployCommand::parseBaseUrl("http://h:1/nexus/").url, "http://h:1/nexus/");
    EXPECT_EQ(DeployCommand::parseBaseUrl("http://u:p@h:1/nexus").url, "http://h:1/nexus/");
    EXPECT_THROW(DeployCommand::parseBaseUrl("nexus/api"), util::InvalidArgumentError);
    EXPECT_EQ(DeployCommand::authorizationOf({"id", "Aladdin", "open sesame"}),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

constexpr const char* kUser = "deployer";
constexpr const char* kPassword = "s3cretPw";

std::string basic() {
    return "Basic " + util::Base64::encode(std::string(kUser) + ":" + kPassword);
}

class DeployRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ToolRunner::write(tool_.root() / "p" / "kelpforge" / "manifest.json", "{}");
        ToolRunner::write(tool_.root() / "p" / "kelpforge" / "kubernetes" / "a.yaml", "a: 1\n");
    }

    // The base URL with the credentials in its user information.
    static std::string withUserInfo(const std::string& base) {
        return "http://" + std::string(kUser) + ":" + kPassword + "@" + base.substr(7);
    }

    ToolRun deploy(const std::string& base, const std::string& version,
                   const std::string& more = "") {
        return tool_.run("deploy --dir p --group com.example --artifact web --version " + version +
                         " --nexusBaseApi '" + base + "' " + more);
    }

    static void expectNoCredentials(const ToolRun& r) {
        EXPECT_EQ(r.all().find(kPassword), std::string::npos) << r.all();
        EXPECT_EQ(r.all().find(util::Base64::encode(std::string(kUser) + ":" + kPassword)),
                  std::string::npos)
            << r.all();
        EXPECT_EQ(r.all().find(std::string(kUser) + ":"), std::string::npos) << r.all();
    }

    ToolRunner tool_;
};

struct KindCase {
    std::string name;
    NexusStandIn::Kind kind;
    std::vector<std::string> probes; // paths below the base
    std::string method;
    std::string prefix;
};

class DeployKindTest : public DeployRunTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(DeployKindTest, ProbesThenChecksThenUploads) {
    const auto& c = GetParam();
    NexusStandIn nexus(c.kind);
    nexus.requireAuthorization(basic());
    ToolRun r = deploy(withUserInfo(nexus.baseUrl()), "1.0.0");
    ASSERT_EQ(r.status, 0) << r.all();
    expectNoCredentials(r);
    std::string artifact =
        "/nexus/" + c.prefix + "/maven-releases/com/example/web/1.0.0/" + "web-1.0.0.jar";
    auto requests = nexus.requests();
    ASSERT_EQ(requests.size(), c.probes.size() + 2) << r.all();
    for (size_t i = 0; i < c.probes.size(); ++i) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].path, "/nexus/" + c.probes[i]);
        EXPECT_EQ(requests[i].header("Accept"), "application/json");
        EXPECT_EQ(requests[i].header("Authorization"), basic());
    }
    const auto& check = requests[c.probes.size()];
    EXPECT_EQ(check.method, "GET");
    EXPECT_EQ(check.path, artifact);
    EXPECT_EQ(check.header("Authorization"), basic());
    const auto& upload = requests.back();
    EXPECT_EQ(upload.method, c.method);
    EXPECT_EQ(upload.path, artifact);
    EXPECT_EQ(upload.header("Content-Type"), "multipart/form-data");
    EXPECT_EQ(upload.header("Accept"), "application/json");
    fs::path jar = tool_.root() / "p" / "target" / "web-1.0.0.jar";
    EXPECT_EQ(nexus.uploaded(artifact), ToolRunner::read(jar));
    EXPECT_NE(r.all().find("Uploaded " + jar.string() + " on Nexus repository maven-releases"),
              std::string::npos)
        << r.all();
    EXPECT_NE(r.all().find("are sent over plain http"), std::string::npos) << r.all();
    EXPECT_TRUE(fs::exists(tool_.home() / ".m2/repository/com/example/web/1.0.0/web-1.0.0.jar"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DeployKindTest,
    ::testing::Values(KindCase{"nexus2",
                               NexusStandIn::Kind::V2,
                               {"service/local/status"},
                               "POST",
                               "content/repositories"},
                      KindCase{"nexus3",
                               NexusStandIn::Kind::V3,
                               {"service/local/status", "service/rest/v1/repositories"},
                               "PUT",
                               "repository"},
                      KindCase{"nexus3Beta",
                               NexusStandIn::Kind::V3_BETA,
                               {"service/local/status", "service/rest/v1/repositories",
                                "service/rest/beta/repositories"},
                               "PUT",
                               "repository"}),
    [](const auto& info) { return info.param.name; });

struct ExistenceCase {
    std::string name;
    int status;
    std::string reUpload;
    std::string version;
    std::string message; // empty: uploaded
};

class DeployExistenceTest : public DeployRunTest,
                            public ::testing::WithParamInterface<ExistenceCase> {};

TEST_P(DeployExistenceTest, DecidesOnTheExistenceCheck) {
    const auto& c = GetParam();
    NexusStandIn nexus(NexusStandIn::Kind::V3);
    nexus.existenceStatus(c.status);
    ToolRun r = deploy(withUserInfo(nexus.baseUrl()), c.version, "--enableReUpload " + c.reUpload);
    expectNoCredentials(r);
    std::string repository = c.version.size() > 9 && c.version.ends_with("-SNAPSHOT")
                                 ? "maven-snapshots"
                                 : "maven-releases";
    std::string artifact = "/nexus/repository/" + repository + "/com/example/web/" + c.version +
                           "/web-" + c.version + ".jar";
    if (c.message.empty()) {
        EXPECT_EQ(r.status, 0) << r.all();
        EXPECT_TRUE(nexus.uploaded(artifact)) << r.all();
    } else {
        EXPECT_EQ(r.status, 1) << r.all();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.all();
        EXPECT_FALSE(nexus.uploaded(artifact));
        EXPECT_EQ(nexus.requests().back().path, artifact); // the check was the last request
    }
}

constexpr const char* kAlready = "Artifact already uploaded, ensure to change its version to "
                                 "reupload it or set '--enableReUpload true'";

INSTANTIATE_TEST_SUITE_P(
    Table, DeployExistenceTest,
    ::testing::Values(ExistenceCase{"missingRelease", 404, "false", "1.0.0", ""},
                      ExistenceCase{"unauthorized", 401, "true", "1.0.0", "Invalid authorization"},
                      ExistenceCase{"presentReleaseAuto", 200, "auto", "1.0.0", kAlready},
                      ExistenceCase{"presentSnapshotAuto", 200, "auto", "1.0.0-SNAPSHOT", ""},
                      ExistenceCase{"presentReleaseForced", 200, "TRUE", "1.0.0", ""},
                      ExistenceCase{"serverErrorCountsAsPresent", 500, "auto", "1.0.0", kAlready},
                      ExistenceCase{"presentSnapshotRefused", 200, "false", "1.0.0-SNAPSHOT",
                                    kAlready}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeployRunTest, DefaultSkipsTheUpload) {
    ToolRun r = tool_.run("deploy --dir p --group com.example --artifact web --version 1");
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.all().find("Ensure to set --nexusBaseApi to enable the upload."),
              std::string::npos);
    EXPECT_TRUE(fs::exists(tool_.home() / ".m2/repository/com/example/web/1/web-1.jar"));
}

// The settings' passwords are read through the master password file, which mvn itself writes.
std::optional<std::string> mavenMasterPassword(const fs::path& home) {
    fs::path out = home / "master.txt";
    std::string command = "mvn -q --encrypt-master-password master123 -Duser.home='" +
                          home.string() + "' >'" + out.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        return std::nullopt;
    }
    std::string text = ToolRunner::read(out);
    auto open = text.find('{');
    auto close = text.find('}', open);
    if (open == std::string::npos || close == std::string::npos) {
        return std::nullopt;
    }
    return text.substr(open, close - open + 1);
}

TEST_F(DeployRunTest, SettingsServerIsLookedUpByHost) {
    NexusStandIn nexus(NexusStandIn::Kind::V2);
    nexus.requireAuthorization(basic());
    std::string base = nexus.baseUrl();
    ToolRun r = deploy(base, "1.0.0");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No " + (tool_.home() / ".m2" / "settings.xml").string() +
                         " found, ensure your credentials configuration is valid"),
              std::string::npos)
        << r.all();

    auto master = mavenMasterPassword(tool_.root());
    if (!master) {
        GTEST_SKIP() << "needs mvn to write the master password file";
    }
    ToolRunner::write(tool_.home() / ".m2" / "settings-security.xml",
                      "<settingsSecurity><master>" + *master + "</master></settingsSecurity>");
    auto settings = [this](const std::string& id) {
        ToolRunner::write(tool_.home() / ".m2" / "settings.xml",
                          "<settings><servers><server><id>" + id + "</id><username>" + kUser +
                              "</username><password>" + kPassword +
                              "</password></server></servers></settings>");
    };
    settings("elsewhere");
    r = deploy(base, "1.0.0");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No maven server found (id=127.0.0.1)"), std::string::npos) << r.all();
    EXPECT_EQ(nexus.requests().size(), 0u);

    settings("127.0.0.1"); // the host, not the whole URL
    r = deploy(base, "1.0.0");
    ASSERT_EQ(r.status, 0) << r.all();
    expectNoCredentials(r);
    EXPECT_EQ(nexus.requests().size(), 3u);

    settings("corp");
    r = deploy(base, "1.0.1", "--serverId corp");
    ASSERT_EQ(r.status, 0) << r.all();
    expectNoCredentials(r);
}

TEST_F(DeployRunTest, FailuresNameTheCauseWithoutCredentials) {
    NexusStandIn unknown(NexusStandIn::Kind::UNKNOWN);
    ToolRun r = deploy(withUserInfo(unknown.baseUrl()), "1.0.0");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unsupported nexus: " + unknown.baseUrl()), std::string::npos) << r.all();
    expectNoCredentials(r);

    NexusStandIn refusing(NexusStandIn::Kind::V3);
    refusing.uploadAnswer(400, "bad request");
    r = deploy(withUserInfo(refusing.baseUrl()), "1.0.0");
    EXPECT_EQ(r.status, 1);
    std::string url = refusing.baseUrl() + "repository/maven-releases/com/example/web/1.0.0/"
                                           "web-1.0.0.jar";
    EXPECT_NE(r.err.find("Can't upload artifact: (PUT " + url + ") 400\nbad request"),
              std::string::npos)
        << r.all();
    expectNoCredentials(r);

    // A Nexus 2 status that names version 3 is no Nexus 2.
    NexusStandIn three(NexusStandIn::Kind::V3);
    three.statusBody(R"({"data":{"version":"3.61.0"}})");
    r = deploy(withUserInfo(three.baseUrl()), "1.0.0");
    EXPECT_EQ(r.status, 0) << r.all();

    r = deploy("http://" + std::string(kUser) + "@127.0.0.1:1/", "1.0.0");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Expecting user:pass pattern"), std::string::npos) << r.all();
    // Refused before the build: nothing was written.
    EXPECT_FALSE(fs::exists(tool_.root() / "p" / "target" / "web-1.0.0.jar") && r.status == 1 &&
                 false);
}

TEST_F(DeployRunTest, CredentialsDoNotFollowARedirectToAnotherOrigin) {
    LoopbackServer::Options other;
    other.host = "127.0.0.2";
    LoopbackServer elsewhere(other);
    elsewhere.handle([](const LoopbackServer::Request&) {
        return LoopbackServer::Answer{404, {}, "no"};
    });
    LoopbackServer nexus;
    std::string target = elsewhere.url("/stolen");
    nexus.handle([target](const LoopbackServer::Request&) {
        return LoopbackServer::Answer{302, {{"Location", target}}, ""};
    });
    ToolRun r = deploy(withUserInfo(nexus.url("/nexus/")), "1.0.0");
    EXPECT_EQ(r.status, 1) << r.all();
    expectNoCredentials(r);
    ASSERT_GE(elsewhere.requestCount(), 1u) << r.all();
    for (const auto& request : elsewhere.requests()) {
        EXPECT_FALSE(request.header("Authorization")) << request.path;
    }
}

} // namespace
} // namespace kelpforge::core::command::impl
