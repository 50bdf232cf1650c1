#pragma once

#include "support/TemporaryFolder.hpp"

#include <filesystem>
#include <string>

namespace kelpforge::support {

// What one run of the built program gave.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built `kelpforge` as a user would: in a private home folder that is also the working
// folder, without the caller's KUBECONFIG and Argo CD parameters, both streams captured.
class ProgramRunner {
public:
    explicit ProgramRunner(std::string name = "home") : home_(std::move(name)) {}

    const std::filesystem::path& home() const { return home_.path(); }
    // Writes a file into the home folder and gives its path.
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        return home_.write(name, text);
    }
    // `arguments` and `environment` ("NAME=value ...") are shell words, quoted by the caller.
    ProgramRun run(const std::string& arguments, const std::string& environment = "") const;

private:
    TemporaryFolder home_;
};

} // namespace kelpforge::support
