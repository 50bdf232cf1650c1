#pragma once

#include "logging/DateTimes.hpp"
#include "logging/Handler.hpp"
#include "logging/LogFileName.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kelpforge::logging {

// Writes records to log files named from a pattern with a date and an index, starts a new file
// when the date text changes or the current file reached the size limit, and after every
// opening archives old log files (gzip or zip), purges old archives and caps their number.
// Settings are read once, at construction, under "io.tavoro.logging.jul.handler.LocalFileHandler."
// (see the README for each one).
//
// Lock order: fileLock_ for writing (opening, rotating, closing), then evictionLock_. Publishing
// holds fileLock_ for reading; the read lock is never upgraded: rotation releases it, takes the
// write lock and tests again.
class LocalFileHandler : public Handler {
public:
    static constexpr const char* kPrefix = "io.tavoro.logging.jul.handler.LocalFileHandler";
    static constexpr const char* kDefaultPattern = "${application.base}/logs/logs.%s.%03d.log";
    static constexpr const char* kDefaultArchiveDirectory = "${application.base}/logs/archives/";

    // One setting by its full key; nothing when it is not set.
    using Lookup = std::function<std::optional<std::string>(const std::string& key)>;

    // File times in milliseconds since the epoch; creation falls back to the modification time.
    struct FileTimes {
        int64_t creation;
        int64_t modified;
    };

    // The platform edge: the clock, the local calendar and file times (tests replace them).
    struct Platform {
        std::function<std::chrono::system_clock::time_point()> now;
        std::function<CivilTime(std::chrono::system_clock::time_point)> local;
        std::function<FileTimes(const std::filesystem::path&)> fileTimes; // throws IoError
    };
    static Platform systemPlatform();

    // Reads and checks every setting; throws InvalidArgumentError naming the key of a malformed
    // one. Opens no file.
    explicit LocalFileHandler(Lookup lookup, Platform platform = systemPlatform());
    ~LocalFileHandler() override;

    void publish(const LogRecord& record) override;
    void close() override;
    void flush() override;

    // ${name} references replaced by the process setting, else the environment variable, of
    // that name; unknown references and an unclosed "${" stay as written.
    static std::string replace(std::string_view text);

    std::string formatFilename(const std::string& date, int index) const;
    std::optional<std::filesystem::path> getCurrentFile() const;
    const std::string& getLogFilePattern() const { return fileName_->namePatternText(); }
    const std::string& getArchiveNamePattern() const { return archiveNamePatternText_; }

private:
    class Sink;

    void configure(const Lookup& lookup);
    std::string currentDate() const;
    void rotateIfNeeded(std::shared_lock<std::shared_mutex>& read);
    bool shouldRotate(const std::string& date) const;
    void openWriterLocked();
    void closeLocked();
    void report(const std::optional<std::string>& message, const std::exception_ptr& error,
                int code);
    int64_t nowMillis() const;

    void evict(int64_t now);
    void purgeArchives(int64_t now);
    void archiveIfNeeded(int64_t now);
    bool shouldArchive(int64_t now, const FileTimes& times) const;
    void createArchive(const std::filesystem::path& file);
    void deleteUndesiredArchives();
    std::optional<std::vector<std::filesystem::path>> listArchives() const;

    Platform platform_;

    // Settings, fixed at construction.
    bool noRotation_ = false;
    bool overwrite_ = false;
    bool truncateIfExists_ = false;
    int64_t dateCheckInterval_ = 5000;
    std::optional<LogFileName> fileName_;
    int64_t limit_ = 10485760;
    int compressionLevel_ = -1;
    int64_t archiveOlderThan_ = -1;
    std::filesystem::path archiveDirectory_;
    std::string archiveFormat_ = "gzip";
    int64_t purgeOlderThan_ = -1;
    int maxArchives_ = -1;
    int bufferSize_ = -1;
    std::string archiveNamePatternText_;
    std::regex archiveNamePattern_;

    mutable std::shared_mutex fileLock_; // guards openDate_, writer_, currentFile_, nextIndex_
    std::string openDate_;
    std::unique_ptr<Sink> writer_;
    std::optional<std::filesystem::path> currentFile_;
    int nextIndex_ = 0;
    std::atomic<int64_t> bytesWritten_{0};
    std::atomic<bool> closed_{false};
    std::atomic<int64_t> lastDateCheck_{0};

    std::mutex evictionLock_; // held while an eviction pass runs
};

} // namespace kelpforge::logging
