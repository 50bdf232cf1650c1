// Log line patterns and date layouts from the logging configuration. The input up to the first
// NUL is a pattern, the rest a date layout. Either is refused at creation with an
// InvalidArgumentError or formats every record, without failing, across years and offsets.
#include "FuzzSupport.hpp"

#include "logging/DateLayout.hpp"
#include "logging/PatternFormatter.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

using kelpforge::fuzz::check;
using kelpforge::fuzz::refusesCleanly;
using namespace kelpforge::logging;

namespace {

std::vector<LogRecord::Clock::time_point> instants() {
    using namespace std::chrono;
    return {LogRecord::Clock::time_point{},
            LogRecord::Clock::time_point{milliseconds(1714979289120)},   // 2024-05-06T07:08:09.12Z
            LogRecord::Clock::time_point{milliseconds(-62135596800001)}, // just before year 1
            LogRecord::Clock::time_point{seconds(253402300799)},         // 9999-12-31T23:59:59Z
            LogRecord::Clock::time_point{seconds(-86400 * 366)}};
}

void pattern(std::string_view text) {
    std::optional<PatternFormatter> formatter;
    if (!refusesCleanly([&] { formatter.emplace(text); })) {
        return;
    }
    for (auto instant : instants()) {
        LogRecord record(Level::INFO, std::string("message {0}"), instant, 7);
        record.setLoggerName(std::string("io.tavoro.kelpforge.Fuzz"));
        record.setParameters({"x"});
        std::string line;
        check(refusesCleanly([&] { line = formatter->format(record); }),
              "a pattern accepted at creation failed to format");
        if (text.find('%') == std::string_view::npos) {
            check(line == text, "a pattern without items changed");
        }
    }
}

void layout(std::string_view text) {
    std::optional<DateLayout> parsed;
    if (!refusesCleanly([&] { parsed.emplace(text); })) {
        return;
    }
    for (auto instant : instants()) {
        CivilTime time = DateTimes::utc(instant);
        for (int32_t offset : {0, -19800, 50400, -64800}) {
            time.offsetSeconds = offset;
            check(refusesCleanly([&] { (void)parsed->format(time); }),
                  "a layout accepted at creation failed to format");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = kelpforge::fuzz::asText(data, size);
    size_t nul = text.find('\0');
    pattern(text.substr(0, nul));
    if (nul != std::string_view::npos) {
        layout(text.substr(nul + 1));
    }
    return 0;
}
