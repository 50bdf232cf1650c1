#include "core/command/impl/DeployCommand.hpp"
#include "core/command/impl/ToolRunner.hpp"
#include "core/configuration/ConfigSource.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/http/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/service/maven/Registrations.hpp"
#include "core/util/Base64.hpp"
#include "support/NexusStandIn.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kelpforge::core::command::impl {
namespace {

namespace fs = std::filesystem;
using kelpforge::support::NexusStandIn;

// Upload chains of several deployments pending at once on the shared client's workers, each
// step continuing on whichever worker completed the previous answer.
TEST(DeployConcurrencyTest, PendingUploadChainsShareTheClientWorkers) {
    testing::ToolRunner files;
    testing::ToolRunner::write(files.root() / "p" / "kelpforge" / "manifest.json", "{}");
    NexusStandIn nexus(NexusStandIn::Kind::V3_BETA);
    nexus.requireAuthorization("Basic " + util::Base64::encode("me:pw"));
    nexus.existenceStatus(200);

    configuration::ProcessSettings::set("user.home", files.home().string());
    auto table = service::registrations();
    for (auto& row : lang::placeholder::registrations()) {
        table.push_back(std::move(row));
    }
    for (auto rows : {http::registrations(), service::maven::registrations()}) {
        table.insert(table.end(), rows.begin(), rows.end());
    }
    service::Registry registry(std::move(table));
    registry.start();
    auto& properties =
        registry.config().find<configuration::ConfigurableConfigSource>()->properties();
    properties["kelpforge.deploy.dir"] = (files.root() / "p").string();
    properties["kelpforge.deploy.group"] = "com.example";
    properties["kelpforge.deploy.artifact"] = "web";
    properties["kelpforge.deploy.version"] = "1.0.0";
    properties["kelpforge.deploy.deployInLocalRepository"] = "false";
    properties["kelpforge.deploy.enableReUpload"] = "true";
    properties["kelpforge.deploy.nexusBaseApi"] =
        "http://me:pw@" + nexus.baseUrl().substr(std::string("http://").size());
    properties["kelpforge.httpclient.threads"] = "4";

    constexpr int kDeployments = 8;
    std::vector<lang::Future<std::optional<BuildCommand::BuildResult>>> results;
    for (int i = 0; i < kDeployments; ++i) {
        DeployCommand command(registry);
        DeployCommand::options().bind(command, registry.config());
        results.push_back(command.deploy()); // the chain keeps what it needs once started
    }
    for (auto& result : results) {
        auto uploaded = result.get(std::chrono::seconds(30));
        ASSERT_TRUE(uploaded);
        EXPECT_EQ(uploaded->version, "1.0.0");
    }
    EXPECT_EQ(nexus.requests().size(), static_cast<size_t>(kDeployments * 5));
    EXPECT_TRUE(nexus.uploaded("/nexus/repository/maven-releases/com/example/web/1.0.0/"
                               "web-1.0.0.jar"));
    registry.close();
    configuration::ProcessSettings::remove("user.home");
}

} // namespace
} // namespace kelpforge::core::command::impl
