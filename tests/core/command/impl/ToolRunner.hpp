/*
 * Runs the built tool through the shell and returns its exit status with both output streams, so
 * tests can judge it from outside. The constructor creates the home folder, and a run redirects
 * the streams into two files under the root and reads them back once the process has ended.
 */
#pragma once

#include "support/TemporaryFolder.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

namespace kelpforge::core::command::impl::testing {

struct ToolRun {
    int status;
    std::string out;
    std::string err;
    std::string all() const { return out + err; }
};

// A private home (HOME and -Duser.home) in a fresh temporary folder, and the built tool run in
// it as a user would.
class ToolRunner {
public:
    ToolRunner() { std::filesystem::create_directories(home_); }

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& home() const { return home_; }

    // `arguments` are shell words, already quoted where needed.
    ToolRun run(const std::string& arguments, const std::filesystem::path& cwd = {}) const {
        std::filesystem::path out = root_ / "out.txt";
        std::filesystem::path err = root_ / "err.txt";
        // An empty `cwd` means the root folder. The two variables are unset so that settings of
        // the calling environment can't change what the tool does.
        std::string command = "cd '" + (cwd.empty() ? root_ : cwd).string() +
                              "' && env -u KUBECONFIG -u ARGOCD_APP_PARAMETERS HOME='" +
                              home_.string() + "' '" KELPFORGE_BINARY "' " + arguments +
                              " -Duser.home='" + home_.string() + "' >'" + out.string() + "' 2>'" +
                              err.string() + "'";
        int raw = std::system(command.c_str());
        return {WEXITSTATUS(raw), read(out), read(err)};
    }

    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write(const std::filesystem::path& path, const std::string& content) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

private:
    // These three depend on each other in declaration order, which is also their initialisation
    // order: the root comes from the folder, the home from the root.
    support::TemporaryFolder temporary_{"pkg"};
    std::filesystem::path root_ = temporary_.path();
    std::filesystem::path home_ = root_ / "home";
};

} // namespace kelpforge::core::command::impl::testing
