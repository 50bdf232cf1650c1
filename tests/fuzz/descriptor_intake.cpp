// Descriptor text as the resource client takes it: JSON or YAML text to objects, with the
// implicit drops (the default ones, none, a patch document, or drops read from the input).
// Any bytes end in items or an InvalidArgumentError/InvalidStateError with a message; every
// item is an object, drops never add members, "none" keeps `prepared` equal to `raw`, the
// Secrets of the verbose lines and text forms show no clear value, and metadata injection
// either works or refuses cleanly.
//
// Input: one flag byte (bit 0: JSON extension, bit 1: parse errors carry the text, bits 2-3:
// which drops), then the text; with drops from the input, they come before a 0x1f byte.
#include "FuzzSupport.hpp"

#include "core/Registrations.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/json/JsonProvider.hpp"
#include "core/kube/KubeClient.hpp"
#include "core/kube/SecretMasker.hpp"
#include "core/service/Registry.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using kelpforge::core::configuration::ProcessSettings;
using kelpforge::core::json::Json;
using kelpforge::core::kube::KubeClient;
using kelpforge::core::kube::SecretMasker;
using kelpforge::core::service::Registry;
using kelpforge::fuzz::check;
using kelpforge::fuzz::refusesCleanly;

// Every member of `smaller` is in `larger` (drops only take away or change by patch).
bool keysWithin(const Json& smaller, const Json& larger) {
    for (auto it = smaller.begin(); it != smaller.end(); ++it) {
        if (!larger.contains(it.key())) {
            return false;
        }
    }
    return true;
}

// The masked form of every Secret shows "***" for each of its clear values.
void checkMasked(const Json& value) {
    if (value.is_array()) {
        for (const auto& element : value) {
            checkMasked(element);
        }
        return;
    }
    if (!value.is_object()) {
        return;
    }
    auto kind = value.find("kind");
    if (kind != value.end() && *kind == "Secret") {
        for (const char* member : {"data", "stringData"}) {
            auto found = value.find(member);
            if (found != value.end() && found->is_object()) {
                for (const auto& [key, clear] : found->items()) {
                    check(clear == "***", std::string("a clear value of a Secret's ") + member);
                }
            }
        }
    }
    auto items = value.find("items");
    if (items != value.end()) {
        checkMasked(*items);
    }
}

void intake(unsigned flags, const std::string& input) {
    std::string text = input;
    std::string drops;
    bool ownDrops = false;
    switch ((flags >> 2) & 3) {
    case 0:
        drops = "/$schema|/$kelpforgeIgnoredLintingRules";
        break;
    case 1:
        drops = "none";
        break;
    case 2:
        drops =
            R"([{"op":"test","path":"/kind","value":"Secret"},{"op":"remove","path":"/data"}]|/metadata/annotations/a)";
        break;
    default: {
        auto separator = input.find('\x1f');
        if (separator == std::string::npos) {
            return;
        }
        drops = input.substr(0, separator);
        text = input.substr(separator + 1);
        ownDrops = true;
    }
    }
    // The built-in settings keep one client each; drops from the input get a fresh one.
    static std::map<unsigned, std::pair<std::unique_ptr<Registry>, std::shared_ptr<KubeClient>>>
        clients;
    std::unique_ptr<Registry> ownRegistry;
    std::shared_ptr<KubeClient> kube;
    auto found = ownDrops ? clients.end() : clients.find(flags & 0xE);
    if (found != clients.end()) {
        kube = found->second.second;
    } else {
        ProcessSettings::set("kelpforge.kube.implicitlyDroppedAttributes", drops);
        ProcessSettings::set("kelpforge.kube.logDescriptorOnParsingError",
                             flags & 2 ? "true" : "false");
        auto registry = std::make_unique<Registry>(kelpforge::core::registrations());
        registry->start();
        bool created = refusesCleanly([&] { kube = registry->get<KubeClient>(); });
        check(created || ownDrops, "the start-up refused a built-in drop setting");
        if (!created) {
            registry->close();
            return;
        }
        if (ownDrops) {
            ownRegistry = std::move(registry);
        } else {
            clients[flags & 0xE] = {std::move(registry), kube};
        }
    }
    std::vector<KubeClient::DescriptorItem> items;
    refusesCleanly([&] {
        auto result = kube->forDescriptorWithOriginal(
            "Fuzzing", text, flags & 1 ? "json" : "yaml",
            [&](const KubeClient::DescriptorItem& item) {
                items.push_back(item);
                return kelpforge::core::lang::Future<int>::completed(0);
            });
        check(result.isDone() && result.get().size() == items.size(),
              "completed callbacks give one value each, at once");
    });
    kelpforge::core::json::JsonProvider writer;
    for (const auto& item : items) {
        check(item.raw.is_object() && item.prepared.is_object(), "an item that is not an object");
        if (drops == "none") {
            check(item.raw == item.prepared, "no drops changed the object");
        } else if (!ownDrops) {
            check(keysWithin(item.prepared, item.raw), "a drop added a member");
        }
        checkMasked(SecretMasker::maskDescriptors(item.raw));
        check(!item.toString().empty(), "an empty text form");
        refusesCleanly([&] {
            auto injected = kube->injectMetadata(item.prepared, {{"kelpforge.fuzz", "1"}});
            if (item.prepared.contains("metadata")) {
                check(injected.at("metadata").at("labels").at("kelpforge.fuzz") == "1",
                      "the given label is missing");
            } else {
                check(injected == item.prepared || injected.size() == item.prepared.size(),
                      "an object without metadata changed more than its order");
            }
            (void)writer.write(injected);
        });
    }
    if (ownRegistry) {
        ownRegistry->close();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ProcessSettings::set(".level", "OFF");
    ProcessSettings::set("user.home", "/nonexistent");
    ProcessSettings::set("kubeconfig", "explicit");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 64 * 1024) {
        return 0;
    }
    unsigned flags = data[0];
    intake(flags, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}
