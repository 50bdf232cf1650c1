#pragma once

// Shared pieces of the two whole-program sweeps (secret canaries, bad input): running the built
// program with a time bound, and seeing which files a run left behind.

#include "support/ProgramRunner.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kelpforge::e2e::sweep {

// A run that does not end in this many seconds is stopped; its status is then 124.
constexpr int kBoundSeconds = 20;
constexpr int kTimedOut = 124;

// Runs `arguments` (shell words) under the time bound; `environment` as for ProgramRunner.
inline support::ProgramRun bounded(const support::ProgramRunner& runner,
                                   const std::string& arguments,
                                   const std::string& environment = "") {
    return runner.run(arguments, environment + " timeout -k 5 " + std::to_string(kBoundSeconds));
}

// Whether this build has the command (a row for a command not built yet would only show help).
inline bool known(const std::string& command) {
    support::ProgramRunner runner("known");
    support::ProgramRun run = runner.run("help --command " + command + " --shared false");
    if (run.out.find(command) != std::string::npos) {
        return true;
    }
    // Hidden commands are not listed: asked to run, an unknown one falls back to help.
    run = bounded(runner, command + " --from /nonexistent/sweep-probe");
    return run.err.find("No command found") == std::string::npos;
}

// Every regular file under `root` by its path relative to it, with its content (ProgramRunner's
// own capture files left out).
inline std::map<std::string, std::string> files(const std::filesystem::path& root) {
    std::map<std::string, std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        if (!it->is_regular_file(error)) {
            continue;
        }
        std::string relative = std::filesystem::relative(it->path(), root, error).string();
        if (relative == ".out" || relative == ".err") {
            continue;
        }
        found[relative] = support::TemporaryFolder::read(it->path());
    }
    return found;
}

// The files that are new in `after` or whose content changed since `before`.
inline std::map<std::string, std::string> written(const std::map<std::string, std::string>& before,
                                                  const std::map<std::string, std::string>& after) {
    std::map<std::string, std::string> changed;
    for (const auto& [name, content] : after) {
        auto old = before.find(name);
        if (old == before.end() || old->second != content) {
            changed[name] = content;
        }
    }
    return changed;
}

inline std::string base64(const std::string& text) {
    static const char* const kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(text[i]) << 16U) |
                     (static_cast<unsigned char>(text[i + 1]) << 8U) |
                     static_cast<unsigned char>(text[i + 2]);
        out += kAlphabet[(n >> 18U) & 63U];
        out += kAlphabet[(n >> 12U) & 63U];
        out += kAlphabet[(n >> 6U) & 63U];
        out += kAlphabet[n & 63U];
    }
    if (i + 1 == text.size()) {
        unsigned n = static_cast<unsigned char>(text[i]) << 16U;
        out += kAlphabet[(n >> 18U) & 63U];
        out += kAlphabet[(n >> 12U) & 63U];
        out += "==";
    } else if (i + 2 == text.size()) {
        unsigned n = (static_cast<unsigned char>(text[i]) << 16U) |
                     (static_cast<unsigned char>(text[i + 1]) << 8U);
        out += kAlphabet[(n >> 18U) & 63U];
        out += kAlphabet[(n >> 12U) & 63U];
        out += kAlphabet[(n >> 6U) & 63U];
        out += '=';
    }
    return out;
}

// Single quotes for a shell word.
inline std::string shellWord(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

} // namespace kelpforge::e2e::sweep
