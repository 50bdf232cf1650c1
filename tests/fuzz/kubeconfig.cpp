// Kubeconfig documents, often from another machine: YAML or JSON bound to the model, then the
// cluster connection resolved from them as inline text (context, cluster, user, server address,
// namespace, credentials, trust), without sending anything. Any document ends in a connection or
// one of the two error kinds, and no secret shows in the model's text form.
#include "FuzzSupport.hpp"
#include "core/Registrations.hpp"

#include "core/configuration/process/ProcessSettings.hpp"
#include "core/json/Jsonb.hpp"
#include "core/kube/HttpKubeClient.hpp"
#include "core/kube/KubeConfig.hpp"
#include "core/service/Registry.hpp"
#include "core/yaml/Yaml2JsonConverter.hpp"

#include <cstddef>
#include <cstdint>

using kelpforge::core::configuration::ProcessSettings;
using kelpforge::core::kube::HttpKubeClient;
using kelpforge::core::kube::KubeConfig;
using kelpforge::fuzz::check;
using kelpforge::fuzz::refusesCleanly;

namespace {

kelpforge::core::yaml::Yaml2JsonConverter& converter() {
    static kelpforge::core::yaml::Yaml2JsonConverter instance(
        std::make_shared<kelpforge::core::yaml::YamlParser>(),
        std::make_shared<kelpforge::core::json::Jsonb>());
    return instance;
}

void model(std::string_view text) {
    KubeConfig config;
    if (!refusesCleanly([&] { config = converter().convert<KubeConfig>(text); })) {
        return;
    }
    kelpforge::core::json::Jsonb jsonb;
    KubeConfig again = jsonb.fromJson<KubeConfig>(jsonb.toJson(config));
    check(again == config && again.hashCode() == config.hashCode(),
          "the model changed through write and bind");
    // The text form must not depend on the secrets: changing them all changes nothing shown.
    KubeConfig changed = config;
    auto users = changed.getUsers().value_or(std::vector<KubeConfig::NamedUser>{});
    for (auto& named : users) {
        if (auto user = named.getUser()) {
            auto other = [](const KubeConfig::Text& secret) {
                return secret ? KubeConfig::Text("another " + *secret) : secret;
            };
            user->setPassword(other(user->getPassword()));
            user->setToken(other(user->getToken()));
            user->setClientKeyData(other(user->getClientKeyData()));
            named.setUser(user);
        }
    }
    if (changed.getUsers()) {
        changed.setUsers(users);
    }
    check(changed.toString() == config.toString(), "a secret shows in the text form");
}

void connection(std::string text) {
    // Inline text only: anything else would name a file to read.
    if (!text.starts_with("{") && text.find("apiVersion") == std::string::npos) {
        text = "apiVersion: v1\n" + text;
    }
    ProcessSettings::set("kubeconfig", text);
    kelpforge::core::service::Registry registry(kelpforge::core::registrations());
    registry.start();
    refusesCleanly([&] {
        auto client = registry.get<HttpKubeClient>();
        check(!client->getBaseApi().empty(), "a connection without a base API address");
    });
    registry.close();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ProcessSettings::set(".level", "OFF");
    ProcessSettings::set("user.home", "/nonexistent");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = kelpforge::fuzz::asText(data, size);
    model(text);
    connection(std::string(text));
    return 0;
}
