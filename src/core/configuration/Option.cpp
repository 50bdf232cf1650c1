#include "core/configuration/Option.hpp"

#include "logging/TavoroLoggers.hpp"

namespace kelpforge::core::configuration::detail {

void warnUnclearBoolean(const std::string& key, const std::string& text) {
    static auto logger =
        logging::TavoroLoggers::getLogger("io.tavoro.kelpforge.core.configuration.Config");
    logger->warning([&] {
        return "Value '" + text + "' of key '" + key +
               "' is not a boolean word (true, yes, on, 1 ... or false, no, off, 0): reading it as "
               "false";
    });
}

} // namespace kelpforge::core::configuration::detail
