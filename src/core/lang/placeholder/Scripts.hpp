#pragma once

#include "core/lang/placeholder/SubstitutorProducer.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::lang::placeholder {

// The `jsr223:` scripts. JavaScript (ECMAScript 5.1) runs on duktape, a new heap per evaluation,
// with no file, network or process access and a bounded heap. Two global functions reach the
// run: `lookupByName(name)` and `lookupByType(type)`, which hand out read-only facades carrying
// no credential:
//
// - "config", or the type "io.tavoro.kelpforge.core.configuration.Config": getValue(key), the
//   configuration's text or undefined;
// - "httpKubeClient", or the type "io.tavoro.kelpforge.core.kube.HttpKubeClient": getNamespace()
//   and getClusters() ([{name, server}] of the kubeconfig).
//
// Anything else, the services that hold credentials included (the Maven client, the cipher, the
// resource client and its secret reads), is "No bean". The result's text: a string as it is; a
// number or boolean as JavaScript writes it (3.0 is "3"); an object or array as compact JSON;
// undefined and null give no value.
class SubstitutorProducer::Scripts {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.lang.SubstitutorProducer$Scripts";
    // The heap a script may use, bytes.
    static constexpr size_t kHeapLimit = size_t{64} << 20;
    // The longest one evaluation may run.
    static constexpr const char* kTimeoutKey = "kelpforge.scripts.timeout";
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

    Scripts() = delete;

    // What a script may reach.
    struct Facades {
        service::Lazy<configuration::Config> config;
        service::Lazy<ClusterPlaceholders> cluster;
    };

    // Evaluates the script with the engine of that language. InvalidStateError when no engine
    // matches, the evaluation fails (logged at SEVERE) or runs past `timeout`; a lookup the
    // script asks for and does not catch fails with its own InvalidArgumentError.
    static std::optional<std::string> execute(const std::string& script,
                                              const std::string& language, const Facades& facades,
                                              std::chrono::milliseconds timeout = kDefaultTimeout);
    // The text after "kelpforge.language:" on the first line holding it, else "js".
    static std::string guessLang(std::string_view script);

    // A registered engine: what it answers to, and how it evaluates.
    struct Engine {
        std::vector<std::string> extensions;
        std::vector<std::string> names;
        std::vector<std::string> mimeTypes;
        std::function<std::optional<std::string>(const std::string& script, const Facades& facades,
                                                 std::chrono::milliseconds timeout)>
            evaluate;
    };
    // The engines a new registry holds (duktape for JavaScript).
    static std::vector<Engine> engines();
    // The engine for the language as an extension, else as a name, else as a MIME type.
    static const Engine* findEngine(const std::vector<Engine>& engines,
                                    const std::string& language);
};

} // namespace kelpforge::core::lang::placeholder
