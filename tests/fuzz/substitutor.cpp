// Placeholder texts from downloaded recipes. The input is split at NUL bytes: the first chunk is
// the text, each further "name=value" chunk answers the lookup ("!fail" makes it raise), and an
// entry named after the nesting-limit setting sets that limit. Any input ends in a text, the
// lookup's own error or the engine's InvalidStateError, within the fuzzer's time and memory.
#include "FuzzSupport.hpp"

#include "core/lang/Substitutor.hpp"

#include <cstddef>
#include <cstdint>
#include <map>

using kelpforge::core::lang::Substitutor;
using kelpforge::core::util::InvalidArgumentError;
using kelpforge::fuzz::check;
using kelpforge::fuzz::refusesCleanly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto chunks = kelpforge::fuzz::split(kelpforge::fuzz::asText(data, size), '\0');
    std::string text = chunks.front();
    std::map<std::string, std::string> values;
    for (size_t i = 1; i < chunks.size(); ++i) {
        size_t equals = chunks[i].find('=');
        if (equals != std::string::npos) {
            values.emplace(chunks[i].substr(0, equals), chunks[i].substr(equals + 1));
        }
    }

    // The limit is the user's own setting; only a modest one is tried, a huge limit being a
    // request for that much work.
    auto limit = values.find(Substitutor::kMaxIterationsKey);
    int maxIterations = Substitutor::kDefaultMaxIterations;
    if (limit != values.end() && Substitutor::parseMaxIterations(limit->second) <= 200) {
        maxIterations = Substitutor::parseMaxIterations(limit->second);
    }

    int lookups = 0;
    Substitutor engine(
        [&](const std::string& name,
            const std::optional<std::string>&) -> std::optional<std::string> {
            ++lookups;
            auto found = values.find(name);
            if (found == values.end()) {
                return std::nullopt;
            }
            if (found->second == "!fail") {
                throw InvalidArgumentError("no value for " + name);
            }
            return found->second;
        },
        maxIterations);

    std::string result;
    if (!refusesCleanly([&] { result = engine.replace(text); })) {
        return 0;
    }
    if (text.find(Substitutor::PREFIX) == std::string::npos) {
        check(result == text && lookups == 0, "a text without placeholders changed");
    }
    std::string again;
    check(refusesCleanly([&] { again = engine.replace(text); }) && again == result,
          "the same text gave another result");
    return 0;
}
