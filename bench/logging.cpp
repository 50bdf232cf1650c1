// Cost of a log call: a disabled level (one comparison, no message built), and the three line
// formats, and a file handler write per record.
#include "logging/InlineFormatter.hpp"
#include "logging/JsonFormatter.hpp"
#include "logging/LocalFileHandler.hpp"
#include "logging/PatternFormatter.hpp"
#include "logging/TavoroLogger.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

namespace {

using namespace kelpforge::logging;

void disabledSupplier(benchmark::State& state) {
    TavoroLogger logger("bench.Disabled");
    logger.setLevel(Level::INFO);
    int built = 0;
    for (auto _ : state) {
        // The message is built in the callable, so a level that is turned off costs no string. The
        // counter gives the callable a visible effect, and DoNotOptimize keeps it from being
        // dropped.
        logger.finest([&] {
            ++built;
            return std::string("never built");
        });
    }
    benchmark::DoNotOptimize(built);
}
BENCHMARK(disabledSupplier);

LogRecord sampleRecord() {
    LogRecord record(Level::WARNING, std::string("No command found for args: [nosuchcommand]"));
    record.setLoggerName("io.tavoro.kelpforge.core.KelpForge");
    return record;
}

// The record is built once outside the loop, so only formatting is timed, and the three formats
// work on equal input. Callers pass a temporary formatter, which lives until this call returns.
void formatLine(benchmark::State& state, const Formatter& formatter) {
    LogRecord record = sampleRecord();
    for (auto _ : state) {
        benchmark::DoNotOptimize(formatter.format(record));
    }
}

void inlineLine(benchmark::State& state) {
    formatLine(state, InlineFormatter());
}
BENCHMARK(inlineLine);

void jsonLine(benchmark::State& state) {
    formatLine(state, JsonFormatter());
}
BENCHMARK(jsonLine);

void patternLine(benchmark::State& state) {
    formatLine(state, PatternFormatter("%d{yyyy-MM-dd HH:mm:ss.SSS} %level [%logger] %message%n"));
}
BENCHMARK(patternLine);

// state.range(0) is the buffer size setting: -1 flushes every record.
void fileHandler(benchmark::State& state) {
    auto dir =
        std::filesystem::temp_directory_path() / ("kelpforge-bench-" + std::to_string(::getpid()));
    std::string bufferSize = std::to_string(state.range(0));
    {
        // The handler asks for its settings through this callback, which answers two keys and
        // returns nullopt for the rest. It captures dir and bufferSize by reference, so both are
        // declared outside the handler's block.
        LocalFileHandler handler([&](const std::string& key) -> std::optional<std::string> {
            std::string prefix = LocalFileHandler::kPrefix;
            if (key == prefix + ".filenamePattern") {
                return (dir / "bench.%s.%03d.log").string();
            }
            if (key == prefix + ".bufferSize") {
                return bufferSize;
            }
            return std::nullopt;
        });
        LogRecord record = sampleRecord();
        for (auto _ : state) {
            handler.publish(record);
        }
    }
    // The block above has destroyed the handler by now, so its directory is removed only after the
    // handler is done with it. That teardown is not timed either.
    std::filesystem::remove_all(dir);
}
BENCHMARK(fileHandler)->Arg(-1)->Arg(65536);

} // namespace

BENCHMARK_MAIN();
