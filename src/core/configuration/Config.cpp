/*
 * Answers a key by asking a list of sources in priority order and returning the first value found.
 * The order is fixed at construction, so a config_ordinal added to a source later does not move
 * it.
 */
#include "core/configuration/Config.hpp"

#include <algorithm>

namespace kelpforge::core::configuration {

Config::Config(std::vector<std::shared_ptr<ConfigSource>> sources) : sources_(std::move(sources)) {
    std::stable_sort(sources_.begin(), sources_.end(), [](const auto& a, const auto& b) {
        int oa = a->getOrdinal();
        int ob = b->getOrdinal();
        if (oa != ob) {
            return oa > ob;
        }
        // In the standard set, two sources have no ordinal of their own and normally tie at 100;
        // "ConfigurableConfigSource" then precedes "thread-local", since 'C' sorts before 't'.
        return a->getName() < b->getName();
    });
}

std::shared_ptr<Config> Config::standard() {
    return std::make_shared<Config>(std::vector<std::shared_ptr<ConfigSource>>{
        std::make_shared<SystemPropertiesConfigSource>(),
        std::make_shared<EnvironmentConfigSource>(), std::make_shared<ConfigurableConfigSource>(),
        std::make_shared<ThreadLocalConfigSource>()});
}

std::optional<std::string> Config::getValue(const std::string& key) const {
    for (const auto& source : sources_) {
        if (auto value = source->getValue(key)) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace kelpforge::core::configuration
