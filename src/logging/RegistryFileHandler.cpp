/*
 * Passes LocalFileHandler a lookup that captures the registry by reference, so the registry must
 * be alive at each lookup.
 */
#include "logging/RegistryFileHandler.hpp"

#include "logging/TavoroLoggers.hpp"

namespace kelpforge::logging {

RegistryFileHandler::RegistryFileHandler(const TavoroLoggers& registry)
    : LocalFileHandler([&registry](const std::string& key) { return registry.getProperty(key); }) {}

} // namespace kelpforge::logging
