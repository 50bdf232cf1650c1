/*
 * Provides the base for file handler tests, with time, time zone, file times and settings under
 * the test's control. make() builds a handler from a settings map and a platform whose callbacks
 * read the fixture's members, and collects its error reports in a string. Tests then publish
 * records, move now_ or set file times, and inspect the resulting files. The callbacks hold a
 * pointer to the fixture, so a handler must not be used after the fixture is gone.
 */
#pragma once

#include "logging/LocalFileHandler.hpp"
#include "support/CapturedStream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>

namespace kelpforge::support {

// Writes just the message, so file sizes are exact.
class MessageOnlyFormatter : public logging::Formatter {
public:
    std::string format(const logging::LogRecord& record) const override {
        return record.getMessage().value_or("");
    }
};

// A file handler over a private directory, a clock the test moves, UTC as the local zone and
// file times the test sets (files it did not set are as new as the clock).
class FileHandlerFixture : public ::testing::Test {
protected:
    using TimePoint = std::chrono::system_clock::time_point;

    FileHandlerFixture() : dir_(::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

    std::unique_ptr<logging::LocalFileHandler> make(std::map<std::string, std::string> settings) {
        // Defaults fill in only absent keys; a key given with an empty value stays empty.
        if (!settings.count(".filenamePattern")) {
            settings[".filenamePattern"] = (dir_.path() / "logs/app.%s.%03d.log").string();
        }
        if (!settings.count(".archiveDirectory")) {
            settings[".archiveDirectory"] = (dir_.path() / "archives").string();
        }
        // The map is captured by value, so the lookup stays valid after make() returns.
        auto lookup = [settings](const std::string& key) -> std::optional<std::string> {
            std::string prefix = logging::LocalFileHandler::kPrefix;
            if (key.rfind(prefix, 0) != 0) {
                return std::nullopt;
            }
            // Keys in the map omit the prefix but keep their leading dot: kPrefix followed by
            // ".filenamePattern" is looked up as ".filenamePattern". Keys outside the prefix, or
            // not in the map, yield no value.
            auto it = settings.find(key.substr(prefix.size()));
            return it == settings.end() ? std::nullopt : std::optional(it->second);
        };
        auto handler = std::make_unique<logging::LocalFileHandler>(lookup, platform());
        handler->setFormatter(std::make_shared<MessageOnlyFormatter>());
        handler->setErrorReporter(
            std::make_shared<logging::ErrorReporter>([this](std::string_view text) {
                std::lock_guard guard(reportsLock_);
                reports_ += text;
            }));
        return handler;
    }

    logging::LocalFileHandler::Platform platform() {
        return {[this] { return TimePoint(std::chrono::milliseconds(now_.load())); },
                [](TimePoint t) { return logging::DateTimes::utc(t); },
                [this](const std::filesystem::path& path) {
                    if (!std::filesystem::exists(path)) {
                        throw core::util::IoError("no such file " + path.string());
                    }
                    std::lock_guard guard(timesLock_);
                    // Times are keyed by file name alone, so files of the same name in different
                    // directories share one entry.
                    auto it = times_.find(path.filename().string());
                    return it != times_.end()
                               ? it->second
                               : logging::LocalFileHandler::FileTimes{now_.load(), now_.load()};
                }};
    }

    // Noon is the default hour, well away from a date change on either side. For 7 March 2024 that
    // is day 19789 since the epoch, so 19789 * 86400000 + 43200000 = 1709812800000.
    static int64_t millis(std::chrono::sys_days day,
                          std::chrono::hours hour = std::chrono::hours(12)) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   (day + hour).time_since_epoch())
            .count();
    }

    void setTimes(const std::string& name, int64_t creation, int64_t modified) {
        std::lock_guard guard(timesLock_);
        times_[name] = {creation, modified};
    }

    static void publish(logging::LocalFileHandler& handler, const std::string& text,
                        logging::Level level = logging::Level::INFO) {
        handler.publish(logging::LogRecord(level, text));
    }

    std::filesystem::path logs() const { return dir_.path() / "logs"; }

    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // when the method returns. Existing content is replaced.
        std::ofstream(path, std::ios::binary) << text;
    }

    // File names in a directory, sorted.
    static std::vector<std::string> names(const std::filesystem::path& directory) {
        std::vector<std::string> out;
        std::error_code ec;
        // With the error code, a directory that doesn't exist gives an empty list instead of an
        // exception.
        for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
            out.push_back(entry.path().filename().string());
        }
        // Directory iteration has no specified order, so sorting makes comparisons repeatable.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string reports() {
        std::lock_guard guard(reportsLock_);
        return reports_;
    }

    TemporaryFolder dir_;
    // Atomic, so a test can move the clock while another thread reads it through the platform
    // callbacks.
    std::atomic<int64_t> now_{millis(std::chrono::sys_days(std::chrono::year(2024) / 3 / 7))};
    std::mutex timesLock_; // guards times_
    std::map<std::string, logging::LocalFileHandler::FileTimes> times_;
    std::mutex reportsLock_; // guards reports_
    std::string reports_;
};

} // namespace kelpforge::support
