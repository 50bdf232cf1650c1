/*
 * Supports tests of commands that read and write files, either by running the built binary through
 * the shell or by creating a command in-process from a started registry. Both ways share one
 * temporary folder with a home inside it, so SetUp must have run before either is used. Settings,
 * log handlers and the registry made along the way are remembered in members, and TearDown undoes
 * them. Static helpers write, read and list files and pick messages out of captured output, and
 * they need no instance.
 */
#pragma once

#include "core/command/impl/Registrations.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/http/Registrations.hpp"
#include "core/kube/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/service/maven/Registrations.hpp"
#include "logging/TavoroLoggers.hpp"
#include "support/RecordingLogHandler.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace kelpforge::core::command::impl {

namespace fs = std::filesystem;

// A private temporary folder (with a home inside, so no test sees the user's settings), the
// built tool run in it as a user runs it, and commands made by the registry from settings with
// their log recorded.
class AuthoringFixture : public ::testing::Test {
public:
    struct ToolRun {
        int status;
        std::string out;
        std::string err;
    };

    void SetUp() override {
        folder_ = temporary_.path();
        home_ = folder_ / "home";
        fs::create_directories(home_);
    }

    void TearDown() override {
        // Handlers are taken off by the same logger name they were added under, so that a later
        // test's messages don't reach this test's recorder.
        for (auto& [logger, handler] : recorded_) {
            logging::TavoroLoggers::getLogger(logger)->removeHandler(handler);
        }
        // Null when the test only used run(), since command() is what creates the registry.
        if (registry_) {
            registry_->close();
            registry_.reset();
        }
        for (const auto& key : keys_) {
            configuration::ProcessSettings::remove(key);
        }
        // Adds the owner's permissions back, so a folder that a test made read-only can still be
        // deleted. The error code overload keeps a failure here from throwing out of the
        // tear-down.
        std::error_code ignored;
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add, ignored);
    }

    // Puts text in single quotes, inside which the shell expands nothing. A quote in the text
    // closes the string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
    static std::string quoted(const std::string& text) {
        std::string out = "'";
        for (char c : text) {
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return out + "'";
    }

    // Runs the tool in `cwd` with HOME and user.home set to the private home, and the given
    // environment entries.
    ToolRun run(const std::vector<std::string>& arguments, const fs::path& cwd,
                const std::map<std::string, std::string>& environment = {}) {
        // Two variables are dropped from the inherited environment, so the outcome doesn't depend
        // on the shell that started the tests.
        std::string command =
            "cd " + quoted(cwd.string()) +
            " && env -u KUBECONFIG -u ARGOCD_APP_PARAMETERS HOME=" + quoted(home_.string());
        for (const auto& [name, value] : environment) {
            command += " " + name + "=" + quoted(value);
        }
        command += " " + quoted(KELPFORGE_BINARY);
        for (const auto& argument : arguments) {
            command += " " + quoted(argument);
        }
        // Each run overwrites out.txt and err.txt in the temporary folder, and both will show up
        // in a tree() of it.
        command += " " + quoted("-Duser.home=" + home_.string()) + " >" +
                   quoted((folder_ / "out.txt").string()) + " 2>" +
                   quoted((folder_ / "err.txt").string());
        int raw = std::system(command.c_str());
        // std::system gives a wait status, not an exit code: a tool that exits with 1 yields 256
        // on Linux, from which WEXITSTATUS takes the 1.
        return {WEXITSTATUS(raw), read(folder_ / "out.txt"), read(folder_ / "err.txt")};
    }

    // A command of the registration table, its options read from `settings`.
    template <class T>
    std::shared_ptr<T> command(const std::map<std::string, std::string>& settings) {
        for (const auto& key : keys_) {
            configuration::ProcessSettings::remove(key); // only this call's settings count
        }
        keys_.clear();
        set("user.home", home_.string());
        for (const auto& [key, value] : settings) {
            set(key, value);
        }
        // The earlier registry is closed before a new one starts, so a second call ends the
        // registry behind the first call's command.
        if (registry_) {
            registry_->close();
        }
        auto table = service::registrations();
        for (auto& row : lang::placeholder::registrations()) {
            table.push_back(std::move(row));
        }
        // Taken by value because the elements of an initializer list are const, and the rows are
        // to be moved out.
        for (auto rows : {http::registrations(), kube::registrations(),
                          service::maven::registrations(), registrations()}) {
            std::move(rows.begin(), rows.end(), std::back_inserter(table));
        }
        registry_ = std::make_unique<service::Registry>(std::move(table));
        registry_->start();
        // Recording begins before the command is created, so that messages from its construction
        // are caught as well.
        record(T::kClassName);
        return registry_->create<T>();
    }

    // Remembers the key so that it can be removed later. Call it after command(), not before,
    // because command() first removes every remembered key.
    void set(const std::string& key, const std::string& value) {
        keys_.push_back(key);
        configuration::ProcessSettings::set(key, value);
    }

    // Adds one recorder per logger name at most. A second call for the same name keeps the
    // messages gathered so far.
    void record(const std::string& logger) {
        if (recorded_.count(logger) == 0) {
            auto handler = std::make_shared<support::RecordingLogHandler>();
            logging::TavoroLoggers::getLogger(logger)->addHandler(handler);
            recorded_[logger] = handler;
        }
    }
    // Empty for a logger that was never recorded, just as for one that logged nothing.
    std::vector<std::string> messages(const std::string& logger) const {
        auto found = recorded_.find(logger);
        return found == recorded_.end() ? std::vector<std::string>{} : found->second->messages();
    }

    static fs::path write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the text is written out
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // A file that can't be opened reads as empty text.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Every file under a folder (relative path -> content), to compare whole trees.
    static std::map<std::string, std::string> tree(const fs::path& root) {
        // Folders get no entry of their own, so an empty one doesn't show, and a missing root
        // gives an empty map.
        std::map<std::string, std::string> files;
        if (!fs::exists(root)) {
            return files;
        }
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) {
                files[fs::relative(entry.path(), root).string()] = read(entry.path());
            }
        }
        return files;
    }

    // The messages of the tool's log lines ("<time> [LEVEL][logger] message"), one per line.
    static std::vector<std::string> logMessages(const std::string& output) {
        std::vector<std::string> out;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            // A dash as the fifth character, after a four-digit year, tells a log line from other
            // output. The first "] " ends the logger name, because no blank follows the level:
            // "2024-05-01T10:00 [INFO][x] Created y" gives "Created y".
            auto end = line.find("] ");
            if (line.size() > 4 && line[4] == '-' && end != std::string::npos) {
                out.push_back(line.substr(end + 2));
            }
        }
        return out;
    }

    static fs::path fixture(const std::string& relative) {
        return fs::path(KELPFORGE_SOURCE_DIR) / "tests/core/command/impl/fixtures" / relative;
    }

    // Declared first and therefore destroyed last, after the registry and the recorders.
    support::TemporaryFolder temporary_{"authoring"};
    fs::path folder_;
    fs::path home_;
    std::vector<std::string> keys_;
    std::unique_ptr<service::Registry> registry_;
    std::map<std::string, std::shared_ptr<support::RecordingLogHandler>> recorded_;
};

} // namespace kelpforge::core::command::impl
