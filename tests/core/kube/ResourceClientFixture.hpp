#pragma once

#include "core/configuration/process/ProcessSettings.hpp"
#include "core/http/Registrations.hpp"
#include "core/kube/ApiPreloader.hpp"
#include "core/kube/KubeClient.hpp"
#include "core/kube/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "logging/TavoroLoggers.hpp"
#include "support/RecordingLogHandler.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/apiserver/ApiServer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelpforge::core::kube::testing {

namespace apiserver = ::kelpforge::testsupport::apiserver;
using namespace std::chrono_literals;

// A resource client wired to the API server stand-in in explicit mode, with the records its
// classes log. Each client() call makes a fresh registry, so each has its own discovery cache.
class ResourceClientFixture : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = temporary_.path();
        for (const char* name : {KubeClient::kClassName, ApiPreloader::kClassName}) {
            auto logger = logging::TavoroLoggers::getLogger(name);
            logger->setLevel(logging::Level::FINEST);
            logger->addHandler(handler_);
            loggers_.push_back(logger);
        }
    }

    void TearDown() override {
        closeRegistry();
        for (const auto& logger : loggers_) {
            logger->removeHandler(handler_);
        }
        for (const auto& key : keys_) {
            configuration::ProcessSettings::remove(key);
        }
    }

    void closeRegistry() {
        if (registry_) {
            registry_->close();
            registry_.reset();
        }
    }

    // The registry of a run with these settings (explicit mode towards the stand-in).
    service::Registry& registry(const std::map<std::string, std::string>& settings = {}) {
        closeRegistry();
        std::map<std::string, std::string> all{{"user.home", home_.string()},
                                               {"kubeconfig", "explicit"},
                                               {"kelpforge.kube.api", server_.baseUrl()}};
        for (const auto& [key, value] : settings) {
            all[key] = value;
        }
        for (const auto& [key, value] : all) {
            keys_.push_back(key);
            configuration::ProcessSettings::set(key, value);
        }
        auto table = service::registrations();
        for (auto& row : lang::placeholder::registrations()) {
            table.push_back(std::move(row));
        }
        for (auto rows : {http::registrations(), kube::registrations()}) {
            table.insert(table.end(), rows.begin(), rows.end());
        }
        registry_ = std::make_unique<service::Registry>(std::move(table));
        registry_->start();
        return *registry_;
    }

    std::shared_ptr<KubeClient> client(const std::map<std::string, std::string>& settings = {}) {
        return registry(settings).get<KubeClient>();
    }

    // Requests of this method and path the stand-in received.
    size_t requests(const std::string& method, const std::string& path) const {
        auto journal = server_.journal();
        return static_cast<size_t>(
            std::count_if(journal.begin(), journal.end(),
                          [&](const auto& e) { return e.method == method && e.path == path; }));
    }

    std::vector<std::string> messages(const logging::Level& level) const {
        std::vector<std::string> out;
        for (const auto& record : handler_->records()) {
            if (record.getLevel() == level) {
                out.push_back(record.getMessage().value_or(""));
            }
        }
        return out;
    }

    // A custom resource definition that makes `kind` of `group`/v1 served (namespaced).
    void defineCustomKind(const std::string& group, const std::string& kind,
                          const std::string& plural) {
        server_.seed(apiserver::Json::parse(R"({"apiVersion": "apiextensions.k8s.io/v1",
            "kind": "CustomResourceDefinition", "metadata": {"name": ")" +
                                            plural + "." + group + R"("},
            "spec": {"group": ")" + group + R"(", "scope": "Namespaced",
              "names": {"plural": ")" + plural +
                                            R"(", "kind": ")" + kind + R"("},
              "versions": [{"name": "v1", "served": true, "storage": true,
                "schema": {"openAPIV3Schema": {"type": "object",
                  "x-kubernetes-preserve-unknown-fields": true}}}]}})"));
    }

    apiserver::ApiServer server_;
    support::TemporaryFolder temporary_{"kubeclient"};
    std::filesystem::path home_;
    std::vector<std::string> keys_;
    std::shared_ptr<support::RecordingLogHandler> handler_ =
        std::make_shared<support::RecordingLogHandler>();
    std::vector<std::shared_ptr<logging::TavoroLogger>> loggers_;
    std::unique_ptr<service::Registry> registry_;
};

// An object of this kind, name and apiVersion ("" leaves it out); namespace "" leaves it out.
inline json::Json object(const std::string& apiVersion, const std::string& kind,
                         const std::string& name, const std::string& nameSpace = "") {
    json::Json value = json::Json::object();
    if (!apiVersion.empty()) {
        value["apiVersion"] = apiVersion;
    }
    value["kind"] = kind;
    value["metadata"] = json::Json{{"name", name}};
    if (!nameSpace.empty()) {
        value["metadata"]["namespace"] = nameSpace;
    }
    return value;
}

} // namespace kelpforge::core::kube::testing
