/*
 * Gives tests three scoped helpers whose destructors undo what they set up: a memory-backed
 * console stream, process settings, and a scratch directory. Each helper owns its resource from
 * construction to destruction. Settings are global to the process, so tests that run at the same
 * time in one process share them.
 */
#pragma once

#include "core/configuration/ProcessSettings.hpp"
#include "logging/ConsoleStream.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelpforge::logging::testing {

// A console stream over an in-memory file whose bytes can be read back.
class CapturedStream {
public:
    CapturedStream()
        : fd_(::memfd_create("captured", 0)), stream_(std::make_unique<ConsoleStream>(fd_)) {}
    ~CapturedStream() { ::close(fd_); }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    ConsoleStream& stream() { return *stream_; }
    std::string text() const {
        std::string out;
        char buffer[4096];
        off_t offset = 0;
        ssize_t n = 0;
        // Reading at an explicit offset leaves the descriptor's own position alone, so later
        // writes by the stream still land at the end. A read error ends the loop just as end of
        // file does.
        while ((n = ::pread(fd_, buffer, sizeof buffer, offset)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        return out;
    }

private:
    int fd_;
    std::unique_ptr<ConsoleStream> stream_;
};

// Process settings written by a test, removed again when it ends.
class ScopedSettings {
public:
    ScopedSettings() = default;
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;
    ~ScopedSettings() {
        for (const auto& key : keys_) {
            core::configuration::ProcessSettings::remove(key);
        }
    }
    void set(const std::string& key, const std::string& value) {
        // The key is noted before it is set, so it is removed even if setting throws. An earlier
        // value under that key is not put back.
        keys_.push_back(key);
        core::configuration::ProcessSettings::set(key, value);
    }

private:
    std::vector<std::string> keys_;
};

// A fresh directory under the temporary folder, removed with everything in it.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(std::string name) {
        for (char& c : name) {
            // A slash would nest directories: "Suite/Case/0" becomes "Suite-Case-0", a single path
            // component.
            c = c == '/' ? '-' : c;
        }
        path_ = std::filesystem::temp_directory_path() /
                ("kelpforge-logging-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TemporaryDirectory() {
        // The overload with an error code doesn't throw on a failed removal, which would end the
        // process from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace kelpforge::logging::testing
