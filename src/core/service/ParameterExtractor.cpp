/*
 * Turns a class's declared options into command-line entries without creating the class.
 * toParameters() walks the registration's option list and passes each key through the given
 * mapper, such as one from commandMapper(), before adding "--".
 */
#include "core/service/ParameterExtractor.hpp"

#include "core/configuration/Option.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Text.hpp"

#include <cctype>

namespace kelpforge::core::service {

std::string ParameterExtractor::Parameter::toString() const {
    return "ParameterExtractor.Parameter(name=" + name +
           ", defaultValue=" + defaultValue.value_or("null") + ", description=" + description + ")";
}

std::vector<ParameterExtractor::Parameter>
ParameterExtractor::toParameters(const Registration& registration, const NameMapper& nameMapper) {
    std::vector<Parameter> out;
    for (const auto& info : registration.options()) {
        if (info.description.empty()) {
            continue;
        }
        std::string key = configuration::effectiveKey(registration.className, info);
        std::string description(info.description);
        // Only an ASCII first byte is lowered, so a multi-byte UTF-8 character is not changed in
        // part.
        if (!description.empty() && static_cast<unsigned char>(description[0]) < 0x80) {
            description[0] = util::text::toLower(description[0]);
        }
        out.push_back({"--" + nameMapper(key), info.defaultValue, std::move(description)});
    }
    return out;
}

ParameterExtractor::NameMapper ParameterExtractor::commandMapper(const std::string& command) {
    std::string prefix = "kelpforge." + command + ".";
    // For command "run", "kelpforge.run.dry" becomes "dry", while a key without the prefix passes
    // unchanged. The prefix is captured by value, so the mapper can outlive this call.
    return [prefix](const std::string& key) {
        return key.rfind(prefix, 0) == 0 ? key.substr(prefix.size()) : key;
    };
}

} // namespace kelpforge::core::service
