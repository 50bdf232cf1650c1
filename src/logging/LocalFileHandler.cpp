/*
 * Writes log records to files, changes to a new file when the date text changes or the size limit
 * is reached, and compresses or deletes old files. Publishing threads hold fileLock_ shared while
 * they format and write; opening, rotating and closing take it exclusively. After a file has been
 * opened, an eviction pass purges, archives and trims under evictionLock_. Configuration errors
 * are thrown from the constructor, whereas failures caught while publishing, opening or evicting
 * go to the error reporter.
 */
#include "logging/LocalFileHandler.hpp"

#include "core/configuration/process/ProcessSettings.hpp"
#include "core/io/GzipWriter.hpp"
#include "core/io/TemporaryFile.hpp"
#include "core/io/ZipWriter.hpp"
#include "core/util/Durations.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/TextEncodings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kelpforge::logging {
namespace {

namespace fs = std::filesystem;
using core::util::InvalidArgumentError;
using core::util::InvalidStateError;
using core::util::IoError;

std::string key(const char* suffix) {
    return std::string(LocalFileHandler::kPrefix) + suffix;
}

[[noreturn]] void malformed(const char* suffix, const std::string& value, const std::string& use) {
    throw InvalidArgumentError("Bad value '" + value + "' for " + key(suffix) + ": " + use);
}

// Any text other than "true", in whatever case, counts as false.
bool parseBoolean(const std::string& text) {
    return core::util::text::equalsIgnoreCase(text, "true");
}

// The whole text must be a number that fits T. "+5" gives 5; an empty text, "+-5", "5x" and an
// overflowing number give nullopt. The plus sign is removed by hand because from_chars does not
// accept one.
template <typename T>
std::optional<T> parseInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

int64_t millisOf(const struct statx_timestamp& stamp) {
    return static_cast<int64_t>(stamp.tv_sec) * 1000 + stamp.tv_nsec / 1000000;
}

LocalFileHandler::FileTimes systemFileTimes(const fs::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0) {
        throw IoError("Can't read the file times of " + path.string() + ": " +
                      std::strerror(errno));
    }
    int64_t modified = millisOf(info.stx_mtime);
    // Not every file system records a birth time, and statx then leaves the bit out of the mask.
    // The modification time stands in for it, so age checks still have a value.
    int64_t creation = (info.stx_mask & STATX_BTIME) != 0 ? millisOf(info.stx_btime) : modified;
    return {creation, modified};
}

} // namespace

// The open log file: whole writes under its own lock, an optional buffer in front of the file.
class LocalFileHandler::Sink {
public:
    Sink(int fd, size_t capacity) : fd_(fd), capacity_(capacity) { buffer_.reserve(capacity); }
    ~Sink() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // Keeps records in order: what is buffered goes out before a record that does not fit. With
    // capacity 8192 and 8000 bytes waiting, a record of 300 drains the buffer and is then buffered
    // itself; one of 9000 drains it and goes straight to the file. Capacity 0 means no buffering.
    void write(std::string_view bytes) {
        std::lock_guard guard(lock_);
        if (capacity_ == 0) {
            writeAll(bytes);
            return;
        }
        if (buffer_.size() + bytes.size() > capacity_) {
            drain();
        }
        if (bytes.size() >= capacity_) {
            writeAll(bytes);
        } else {
            buffer_.append(bytes);
        }
    }

    void flush() {
        std::lock_guard guard(lock_);
        drain();
    }

    // Drains first, since the destructor closes the descriptor without writing the buffer. The
    // descriptor is forgotten even when closing fails, so it is not closed a second time, when its
    // number might belong to another file.
    void close() {
        std::lock_guard guard(lock_);
        drain();
        if (fd_ >= 0 && ::close(fd_) != 0) {
            fd_ = -1;
            throw IoError(std::string("Can't close the log file: ") + std::strerror(errno));
        }
        fd_ = -1;
    }

private:
    void drain() {
        writeAll(buffer_);
        buffer_.clear();
    }

    // An input-output failure loses the bytes quietly, as a console stream does.
    void writeAll(std::string_view bytes) {
        // One write call may take only part of the bytes, so the loop goes on from where it
        // stopped. A call interrupted by a signal is repeated.
        size_t written = 0;
        while (written < bytes.size() && fd_ >= 0) {
            ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            written += static_cast<size_t>(n);
        }
    }

    std::mutex lock_; // serialises writers; guards buffer_ and fd_
    int fd_;
    size_t capacity_;
    std::string buffer_;
};

LocalFileHandler::Platform LocalFileHandler::systemPlatform() {
    return {[] { return std::chrono::system_clock::now(); },
            [](std::chrono::system_clock::time_point t) { return DateTimes::local(t); },
            systemFileTimes};
}

// Only reads the settings; the log file is opened by the first record that passes the threshold.
LocalFileHandler::LocalFileHandler(Lookup lookup, Platform platform)
    : platform_(std::move(platform)) {
    configure(lookup);
}

// An exception leaving a destructor would end the process, so it is swallowed here.
LocalFileHandler::~LocalFileHandler() {
    try {
        close();
    } catch (...) {
    }
}

// Replaces ${name} by the value from ProcessSettings or, failing that, from the environment. An
// unknown or empty name stays as written, and so does everything from a "${" without a closing
// brace. Inserted values are not searched again, so a value that itself contains "${" cannot cause
// a loop.
std::string LocalFileHandler::replace(std::string_view text) {
    if (text.find("${") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out;
    size_t at = 0;
    while (true) {
        size_t open = text.find("${", at);
        if (open == std::string_view::npos) {
            break;
        }
        out.append(text.substr(at, open - at));
        size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) {
            at = open;
            break;
        }
        std::string name(text.substr(open + 2, close - open - 2));
        std::optional<std::string> value;
        if (!name.empty()) {
            value = core::configuration::ProcessSettings::get(name);
            if (!value) {
                if (const char* env = std::getenv(name.c_str())) {
                    value = env;
                }
            }
        }
        out += value ? *value : std::string(text.substr(open, close - open + 1));
        at = close + 1;
    }
    out.append(text.substr(at));
    return out;
}

// Order matters: the archive pattern and the opening date are both derived from fileName_, which
// must be in place first. A missing key takes its default, while a malformed duration or integer
// throws, the buffer size excepted.
void LocalFileHandler::configure(const Lookup& lookup) {
    auto get = [&](const char* suffix) { return lookup(key(suffix)); };
    auto duration = [&](const char* suffix, int64_t fallback) {
        auto text = get(suffix);
        if (!text) {
            return fallback;
        }
        auto value = core::util::Durations::parseIso8601(*text);
        if (!value) {
            malformed(suffix, *text, "write an ISO 8601 duration such as PT5S, PT1M or P1D");
        }
        return static_cast<int64_t>(value->count());
    };
    auto integer = [&](const char* suffix, auto fallback) {
        using T = decltype(fallback);
        auto text = get(suffix);
        if (!text) {
            return fallback;
        }
        auto value = parseInteger<T>(*text);
        if (!value) {
            malformed(suffix, *text, "write a decimal integer");
        }
        return *value;
    };

    noRotation_ = parseBoolean(get(".noRotation").value_or("false"));
    overwrite_ = parseBoolean(get(".overwrite").value_or("false"));
    truncateIfExists_ = parseBoolean(get(".truncateIfExists").value_or("false"));
    dateCheckInterval_ = noRotation_ ? -1 : duration(".dateCheckInterval", 5000);
    fileName_.emplace(replace(get(".filenamePattern").value_or(kDefaultPattern)),
                      key(".filenamePattern"));
    limit_ = integer(".limit", int64_t{10485760});

    compressionLevel_ = integer(".compressionLevel", -1);
    archiveOlderThan_ = duration(".archiveOlderThan", -1);
    archiveDirectory_ = replace(get(".archiveDirectory").value_or(kDefaultArchiveDirectory));
    archiveFormat_ = replace(get(".archiveFormat").value_or("gzip"));
    // The level is the deflate level of zip archives only: gzip archives take zlib's default.
    if (!core::util::text::equalsIgnoreCase(archiveFormat_, "gzip") &&
        !core::io::ZipWriter::isLevel(compressionLevel_)) {
        malformed(".compressionLevel", std::to_string(compressionLevel_),
                  "use -1 (zlib's default) or 0 to 9 for zip archives");
    }
    // An archive is named after its log plus a dot and the format text, so app.log becomes
    // app.log.gzip. The format is turned into a literal expression, so that special characters in
    // it match only themselves.
    archiveNamePatternText_ =
        fileName_->namePatternText() + R"(\.)" + LogFileName::literalExpression(archiveFormat_);
    archiveNamePattern_ = std::regex(archiveNamePatternText_);
    purgeOlderThan_ = duration(".purgeOlderThan", -1);
    maxArchives_ = integer(".maxArchives", -1);
    if (auto text = get(".bufferSize")) {
        // A malformed buffer size keeps the default, flushing every record.
        bufferSize_ = parseInteger<int>(*text).value_or(-1);
    }
    lastDateCheck_.store(nowMillis());
    // Later dates are compared with this text, not with a clock interval, so how often files
    // change by date depends on the date part of the file name pattern.
    openDate_ = currentDate();
}

int64_t LocalFileHandler::nowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform_.now().time_since_epoch())
        .count();
}

std::string LocalFileHandler::currentDate() const {
    return fileName_->dateText(platform_.local(platform_.now()));
}

std::string LocalFileHandler::formatFilename(const std::string& date, int index) const {
    return fileName_->format(date, index);
}

std::optional<std::filesystem::path> LocalFileHandler::getCurrentFile() const {
    std::shared_lock guard(fileLock_);
    return currentFile_;
}

void LocalFileHandler::report(const std::optional<std::string>& message,
                              const std::exception_ptr& error, int code) {
    getErrorReporter().error(message, error, code);
}

// The shared lock is held from the rotation check to the end of the write, so no thread can close
// the writer in between. Formatting happens under it too. Failures to format, encode or write are
// reported and the record is dropped, so the caller does not see them as exceptions.
void LocalFileHandler::publish(const LogRecord& record) {
    if (!isLoggable(record)) {
        return;
    }
    int64_t now = nowMillis();
    if (dateCheckInterval_ < 0 || now - lastDateCheck_.load() > dateCheckInterval_) {
        lastDateCheck_.store(now);
    }
    std::shared_lock read(fileLock_);
    rotateIfNeeded(read);
    std::string text;
    try {
        text = getFormatter()->format(record);
    } catch (...) {
        report(std::nullopt, std::current_exception(), ErrorReporter::kFormatFailure);
        return;
    }
    // Empty after close() and after a failed open. The report carries the formatted text, so the
    // record is not lost without a trace if this is the reporter's first report.
    if (!writer_) {
        report("LocalFileHandler is closed or not yet initialized, unable to log [" + text + "]",
               nullptr, ErrorReporter::kWriteFailure);
        return;
    }
    try {
        std::string bytes = TextEncodings::encode(text, getEncoding().value_or("UTF-8"));
        writer_->write(bytes);
        // Counts encoded bytes, buffered ones included. The limit is tested before a record, not
        // during it, so records are never split: at 10485700 of 10485760 bytes, a record of 200 is
        // still written whole, and the next publish rotates.
        bytesWritten_.fetch_add(static_cast<int64_t>(bytes.size()));
    } catch (...) {
        report(std::nullopt, std::current_exception(), ErrorReporter::kWriteFailure);
    }
}

// Called with the shared lock held and returns with it held. A std::shared_mutex cannot be
// upgraded, so the lock is released, taken exclusively and then taken shared again. Other threads
// may run in those gaps, so conditions are tested again under the exclusive lock, and the caller
// must look at writer_ only afterwards.
void LocalFileHandler::rotateIfNeeded(std::shared_lock<std::shared_mutex>& read) {
    if (!closed_.load() && !writer_) {
        read.unlock();
        {
            std::unique_lock write(fileLock_);
            // Of several threads that found no writer, the first one opens the file and the others
            // find it here.
            if (!closed_.load() && !writer_) {
                openWriterLocked();
            }
        }
        read.lock();
        return;
    }
    std::string date = currentDate();
    if (noRotation_ || !shouldRotate(date)) {
        return;
    }
    read.unlock();
    {
        std::unique_lock write(fileLock_);
        // Another thread may have rotated meanwhile.
        if (shouldRotate(date)) {
            closeLocked();
            // A new date starts again at index 0. A rotation by size alone keeps counting, so the
            // search does not begin anew at the first file of the day.
            if (openDate_ != date) {
                nextIndex_ = 0;
                openDate_ = date;
            }
            openWriterLocked();
        }
    }
    read.lock();
}

// A limit of zero or less turns off rotation by size; the date still counts.
bool LocalFileHandler::shouldRotate(const std::string& date) const {
    return openDate_ != date || (limit_ > 0 && bytesWritten_.load() >= limit_);
}

// Needs fileLock_ held exclusively, because it replaces the writer and the current path. If
// opening fails, both are left empty and the failure is reported instead of thrown.
void LocalFileHandler::openWriterLocked() {
    int64_t now = nowMillis();
    int fd = -1;
    try {
        fs::path path;
        while (true) {
            path = formatFilename(openDate_, nextIndex_);
            fs::path directory = path.parent_path();
            std::error_code ec;
            if (!directory.empty() && !fs::is_directory(directory, ec)) {
                fs::create_directories(directory, ec);
                if (!fs::is_directory(directory)) {
                    report("Unable to create [" + directory.string() + "]", nullptr,
                           ErrorReporter::kOpenFailure);
                    writer_.reset();
                    currentFile_.reset();
                    return;
                }
            }
            // Moves on before the test, so the index always points past the name just tried. If
            // files 0 and 1 exist, the loop opens 2 and leaves 3 for the next rotation.
            ++nextIndex_;
            // Without an index every name is the same: append to it rather than search.
            if (!fileName_->hasIndex() || overwrite_ || !fs::is_regular_file(path, ec)) {
                break;
            }
        }
        // An existing file is either emptied or appended to, never overwritten from its start with
        // old bytes left behind. O_CLOEXEC keeps the descriptor from programs started by exec.
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncateIfExists_ ? O_TRUNC : O_APPEND);
        fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0) {
            throw IoError("Can't open the log file " + path.string() + ": " + std::strerror(errno));
        }
        // A negative size writes records through at once, zero selects the 8192-byte default, and
        // a positive one is used as given.
        size_t capacity = bufferSize_ < 0    ? 0
                          : bufferSize_ == 0 ? 8192
                                             : static_cast<size_t>(bufferSize_);
        bytesWritten_.store(0);
        writer_ = std::make_unique<Sink>(fd, capacity);
        // The Sink owns the descriptor from here on; without this reset, the catch block would
        // close it as well if copying the path threw.
        fd = -1;
        currentFile_ = path;
    } catch (...) {
        if (fd >= 0) {
            ::close(fd);
        }
        report(std::nullopt, std::current_exception(), ErrorReporter::kOpenFailure);
        writer_.reset();
        currentFile_.reset();
    }
    // Taken while the caller still holds fileLock_, so the current file cannot change during the
    // pass. The order is fileLock_ first, then evictionLock_; taking them the other way round
    // elsewhere could deadlock. A failed pass is reported and leaves the newly opened writer in
    // use.
    std::lock_guard eviction(evictionLock_);
    try {
        evict(now);
    } catch (...) {
        report("Can't do the log eviction", std::current_exception(),
               ErrorReporter::kGenericFailure);
    }
}

// Needs fileLock_ held exclusively. Writer and path are dropped even when closing fails, as the
// Sink has given up its descriptor by then.
void LocalFileHandler::closeLocked() {
    closed_.store(true);
    if (!writer_) {
        return;
    }
    try {
        writer_->close();
    } catch (...) {
        report(std::nullopt, std::current_exception(), ErrorReporter::kCloseFailure);
    }
    writer_.reset();
    currentFile_.reset();
}

// The flag is set before waiting for the lock, so a publisher about to open the first file sees it
// and leaves the file unopened.
void LocalFileHandler::close() {
    closed_.store(true);
    {
        std::unique_lock write(fileLock_);
        closeLocked();
    }
    // Returns only once a running eviction pass is over.
    std::lock_guard eviction(evictionLock_);
}

void LocalFileHandler::flush() {
    std::shared_lock read(fileLock_);
    if (writer_) {
        writer_->flush();
    }
}

// Each step is off when its setting is zero or less. Purging first spares the count step archives
// that are too old anyway, and counting last includes the archives just made, so the maximum holds
// for the final set.
void LocalFileHandler::evict(int64_t now) {
    if (purgeOlderThan_ > 0) {
        purgeArchives(now);
    }
    if (archiveOlderThan_ > 0) {
        archiveIfNeeded(now);
    }
    if (maxArchives_ > 0) {
        deleteUndesiredArchives();
    }
}

// Returns nullopt when the directory is missing or cannot be opened, which callers treat as
// nothing to do. The whole file name must match the archive pattern, so other files in the
// directory are left alone.
std::optional<std::vector<fs::path>> LocalFileHandler::listArchives() const {
    std::error_code ec;
    if (!fs::is_directory(archiveDirectory_, ec)) {
        return std::nullopt;
    }
    std::vector<fs::path> archives;
    fs::directory_iterator entries(archiveDirectory_, ec);
    if (ec) {
        return std::nullopt;
    }
    for (const auto& entry : entries) {
        if (std::regex_match(entry.path().filename().string(), archiveNamePattern_)) {
            archives.push_back(entry.path());
        }
    }
    return archives;
}

void LocalFileHandler::purgeArchives(int64_t now) {
    auto archives = listArchives();
    if (!archives) {
        return;
    }
    for (const auto& archive : *archives) {
        try {
            FileTimes times = platform_.fileTimes(archive);
            // Age runs from creation and must exceed the setting: with P1D, that is 86400000 ms,
            // an archive of exactly that age stays. An IoError ends the pass and reaches
            // openWriterLocked as an InvalidStateError.
            if (now - times.creation > purgeOlderThan_) {
                std::error_code ec;
                bool removed = fs::remove(archive, ec);
                if (ec) {
                    throw IoError("Can't delete " + archive.string() + ": " + ec.message());
                }
                if (!removed) {
                    report("Can't delete " + fs::absolute(archive).string() + ".", nullptr,
                           ErrorReporter::kGenericFailure);
                }
            }
        } catch (const IoError&) {
            auto cause = std::current_exception();
            throw InvalidStateError(core::util::errors::message(cause), cause);
        }
    }
}

// The time since the last change decides, so a log still being written to is kept however old it
// is. With PT1M, one changed 60000 ms ago stays and one changed 60001 ms ago is archived.
bool LocalFileHandler::shouldArchive(int64_t now, const FileTimes& times) const {
    return times.creation < now && now - times.modified > archiveOlderThan_;
}

void LocalFileHandler::archiveIfNeeded(int64_t now) {
    // A name built from a sample date shows where logs are kept. A pattern without a directory
    // part yields an empty parent, which cannot be listed, hence the dot.
    fs::path directory = fs::path(formatFilename(fileName_->sampleDate(), 0)).parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    std::error_code ec;
    fs::directory_iterator entries(directory, ec);
    if (ec) {
        return;
    }
    // The names are gathered before any work is done, because archiving deletes logs and whether a
    // running directory iterator notices that is unspecified.
    std::vector<fs::path> logs;
    for (const auto& entry : entries) {
        if (std::regex_match(entry.path().filename().string(), fileName_->namePattern())) {
            logs.push_back(entry.path());
        }
    }
    // Both paths are made absolute and normalised before comparing, so ./logs/a.log and logs/a.log
    // count as the same file. Without this the open log could be archived and deleted while in
    // use.
    std::optional<fs::path> current =
        currentFile_ ? std::optional(fs::absolute(*currentFile_).lexically_normal()) : std::nullopt;
    for (const auto& log : logs) {
        FileTimes times{};
        try {
            times = platform_.fileTimes(log);
        } catch (const IoError&) {
            auto cause = std::current_exception();
            throw InvalidStateError(core::util::errors::message(cause), cause);
        }
        if (current && fs::absolute(log).lexically_normal() == *current) {
            continue;
        }
        if (shouldArchive(now, times)) {
            createArchive(log);
        }
    }
}

// Deletes the log only after the archive has been committed, so a failure on the way leaves the
// original in place. The format text serves as the extension, and any format other than gzip
// produces a zip archive.
void LocalFileHandler::createArchive(const fs::path& file) {
    std::string name = file.filename().string();
    fs::path target = archiveDirectory_ / (name + "." + archiveFormat_);
    std::error_code ec;
    // Whatever holds the name (an earlier archive, a link) stays as it is, and so does the log.
    auto existing = fs::symlink_status(target, ec).type();
    if (existing == fs::file_type::regular || existing == fs::file_type::symlink) {
        return;
    }
    if (!fs::is_directory(archiveDirectory_, ec)) {
        fs::create_directories(archiveDirectory_, ec);
        if (!fs::is_directory(archiveDirectory_, ec)) {
            throw InvalidStateError("Can't create " + fs::absolute(archiveDirectory_).string());
        }
    }
    try {
        // Written under a temporary name, so a failed archive never looks complete.
        core::io::TemporaryFile partial(target);
        if (core::util::text::equalsIgnoreCase(archiveFormat_, "gzip")) {
            core::io::GzipWriter gzip(partial.fd());
            gzip.writeFile(file);
            gzip.close();
        } else {
            core::io::ZipWriter zip(partial.path());
            zip.addFile(name, file, compressionLevel_);
            zip.close();
        }
        partial.commit();
    } catch (...) {
        auto cause = std::current_exception();
        throw InvalidStateError("Can't archive " + file.string() + " into " + target.string() +
                                    ": " + core::util::errors::message(cause),
                                cause);
    }
    bool removed = fs::remove(file, ec);
    if (ec) {
        throw InvalidStateError("Can't delete " + fs::absolute(file).string() + ": " +
                                ec.message());
    }
    if (!removed) {
        report("Can't delete " + fs::absolute(file).string() + ".", nullptr,
               ErrorReporter::kGenericFailure);
    }
}

void LocalFileHandler::deleteUndesiredArchives() {
    auto archives = listArchives();
    if (!archives) {
        return;
    }
    // With 12 archives and a maximum of 10 the excess is 2, and the first two in sorted order,
    // oldest first, are deleted.
    auto excess = static_cast<int64_t>(archives->size()) - maxArchives_;
    if (excess < 1) {
        return;
    }
    // Creation times read once per archive; an unreadable one sorts by name.
    std::vector<std::pair<std::optional<int64_t>, fs::path>> sorted;
    for (const auto& archive : *archives) {
        std::optional<int64_t> creation;
        try {
            creation = platform_.fileTimes(archive).creation;
        } catch (...) {
            auto error = std::current_exception();
            report(core::util::errors::message(error), error, ErrorReporter::kGenericFailure);
        }
        sorted.emplace_back(creation, archive);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.first && b.first && *a.first != *b.first) {
            return *a.first < *b.first;
        }
        if (a.first && b.first) {
            return a.second.filename() < b.second.filename();
        }
        return a.second.filename().string() < b.second.filename().string();
    });
    for (int64_t i = 0; i < excess; ++i) {
        // A failed deletion is passed over without a report; the file is counted again in the next
        // pass.
        std::error_code ignored;
        fs::remove(sorted[static_cast<size_t>(i)].second, ignored);
    }
}

} // namespace kelpforge::logging
