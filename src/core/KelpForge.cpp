#include "core/KelpForge.hpp"

#include "core/Registrations.hpp"
#include "core/cli/Args.hpp"
#include "core/command/Executable.hpp"
#include "core/command/impl/HelpCommand.hpp"
#include "core/configuration/ConfigSource.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/configuration/process/Properties.hpp"
#include "core/lang/WorkerThread.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Errors.hpp"
#include "core/util/StopRequest.hpp"
#include "core/util/Text.hpp"
#include "logging/ConsoleStream.hpp"
#include "logging/TavoroLoggers.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace kelpforge::core {
namespace {

using configuration::ProcessSettings;
using util::InvalidArgumentError;
using util::InvalidStateError;

void restoreDefaultStopActions() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGINT, &fallback, nullptr);
    sigaction(SIGTERM, &fallback, nullptr);
}

// The run closes what it opened, which can wait on a peer that never answers: a second signal
// ends the process at once, by the signal's default action. Two signals can be handled at the
// same time on two threads, so the first is told from the second by one exchange.
extern "C" void onStopSignal(int signal) {
    bool first = util::StopRequest::request(signal);
    restoreDefaultStopActions();
    if (!first) {
        ::raise(signal); // blocked until this handler returns, then the default action
    }
}

void installSignalHandlers() {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    // Both blocked while the handler runs on a thread; another thread may still take one.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// A failed result leaves the launcher as one of the program's runtime errors.
std::exception_ptr asLauncherError(std::exception_ptr failure) {
    std::exception_ptr unwrapped = util::errors::unwrap(failure);
    if (util::errors::isRuntimeError(unwrapped)) {
        return unwrapped;
    }
    std::string description = util::errors::typeName(unwrapped);
    std::string message = util::errors::message(unwrapped);
    if (!message.empty()) {
        description += ": " + message;
    }
    return std::make_exception_ptr(InvalidStateError(description, unwrapped));
}

// Cuts off what follows the command word "completion" (settings before it still count).
std::vector<std::string> splitShellWords(std::vector<std::string>& arguments) {
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (it->rfind("-D", 0) == 0 && it->find('=') != std::string::npos) {
            continue;
        }
        if (*it != "completion") {
            break;
        }
        std::vector<std::string> words(it + 1, arguments.end());
        arguments.erase(it + 1, arguments.end());
        return words;
    }
    return {};
}

} // namespace

std::vector<std::string> KelpForge::extractSettings(std::vector<std::string> arguments) {
    std::vector<std::string> rest;
    rest.reserve(arguments.size());
    for (auto& argument : arguments) {
        auto eq = argument.find('=');
        if (argument.rfind("-D", 0) == 0 && eq != std::string::npos) {
            ProcessSettings::set(argument.substr(2, eq - 2), argument.substr(eq + 1));
        } else {
            rest.push_back(std::move(argument));
        }
    }
    return rest;
}

void KelpForge::initLogging() {
    auto manager = ProcessSettings::get(kLogManagerKey).value_or(kLogManager);
    ProcessSettings::set(kLogManagerKey, manager);
    if (manager == kLogManager) {
        ProcessSettings::setIfAbsent("io.tavoro.kelpforge.core.service.Registry.discovery.level",
                                     "SEVERE");
        ProcessSettings::setIfAbsent(".level", "WARNING");
        ProcessSettings::setIfAbsent("io.tavoro.kelpforge.level", "INFO");
    }
}

void KelpForge::setupUserConfig() {
    std::filesystem::path rc =
        std::filesystem::path(ProcessSettings::get("user.home", "/home/user")) / ".kelpforgerc";
    std::error_code ec;
    if (std::filesystem::exists(rc, ec)) {
        injectConfiguration(rc);
    }
}

void KelpForge::setupRandom() {
    std::string os = util::text::toLower(ProcessSettings::get("os.name", "blah"));
    if (os.find("linux") != std::string::npos) {
        ProcessSettings::setIfAbsent(kRandomSourceKey, "file:/dev/./urandom");
    }
}

std::vector<std::string> KelpForge::setupArgConfig(std::vector<std::string> arguments) {
    if (arguments.size() < 2) {
        return arguments;
    }
    auto it = std::find(arguments.begin(), arguments.end(), "--config-file");
    if (it == arguments.end()) {
        return arguments;
    }
    if (it + 1 == arguments.end()) {
        throw InvalidArgumentError(
            "Missing value of --config-file: it is the last argument, give it a file path");
    }
    injectConfiguration(*(it + 1));
    arguments.erase(it, it + 2);
    return arguments;
}

void KelpForge::injectConfiguration(const std::filesystem::path& path) {
    for (const auto& [key, value] : configuration::Properties::readFile(path)) {
        ProcessSettings::set(key, value);
    }
}

KelpForge::KelpForge() : logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

void KelpForge::launch(const std::vector<std::string>& arguments) {
    launch(arguments, registrations());
}

void KelpForge::launch(const std::vector<std::string>& arguments,
                       std::vector<service::Registration> table) {
    const std::string commandName = arguments.empty() ? "help" : arguments.front();
    service::Registry registry(std::move(table));
    registry.start();
    std::exception_ptr leaving;
    try {
        auto* commandLine = registry.config().find<configuration::ConfigurableConfigSource>();
        for (auto& [key, value] : cli::Args::toProperties(commandName, arguments)) {
            commandLine->properties()[key] = value;
        }
        if (const char* parameters = std::getenv("ARGOCD_APP_PARAMETERS")) {
            for (auto& [key, value] : cli::Args::argoCdParameters(parameters)) {
                commandLine->properties()[key] = value;
            }
        }
        const service::Registration* found = registry.findCommand(commandName);
        if (found == nullptr) {
            logger_->warning([&] {
                return "No command found for args: " + cli::Args::shownList(arguments, ", ", true);
            });
            registry.get<command::impl::HelpCommand>()->execute();
        } else {
            auto command = registry.createCommand(*found);
            auto result = command->execute();
            while (!result.wait(std::chrono::milliseconds(50))) {
                if (util::StopRequest::signal() != 0) {
                    break;
                }
            }
            // Work that saw the request (a script) ended with an error of its own: the run was
            // still interrupted.
            if (!result.isDone() || util::StopRequest::signal() != 0) {
                interruptedBy_ = util::StopRequest::signal();
                logger_->warning("Execution interrupted");
            } else if (auto failure = result.error()) {
                std::rethrow_exception(asLauncherError(failure));
            }
        }
    } catch (...) {
        if (util::StopRequest::signal() != 0) {
            interruptedBy_ = util::StopRequest::signal();
            logger_->warning("Execution interrupted");
        } else {
            leaving = std::current_exception();
        }
    }
    try {
        registry.close();
    } catch (...) {
        if (!leaving) {
            throw;
        }
        // The close error rides along with the error that is leaving.
        std::exception_ptr closeError = std::current_exception();
        try {
            std::rethrow_exception(leaving);
        } catch (util::KelpforgeError& e) {
            e.addSuppressed(closeError);
        } catch (...) {
        }
    }
    // Workers whose owner went away on them have ended their loops by now; join them here.
    lang::WorkerThread::joinOrphans();
    if (leaving) {
        std::rethrow_exception(leaving);
    }
}

int KelpForge::main(int argc, char** argv) {
    installSignalHandlers();
    int status = 0;
    try {
        std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
        // The words bash appends to a completion request are the line being edited: a typed
        // "-Dkey=value" or "--config-file" must neither apply to nor fail the request.
        std::vector<std::string> shellWords = splitShellWords(arguments);
        arguments = extractSettings(std::move(arguments));
        initLogging();
        setupUserConfig();
        setupRandom();
        arguments = setupArgConfig(std::move(arguments));
        arguments.insert(arguments.end(), shellWords.begin(), shellWords.end());
        KelpForge launcher;
        launcher.launch(arguments);
        if (launcher.interruptedBy() != 0) {
            status = 128 + launcher.interruptedBy(); // as a shell reports a run ended by it
        }
    } catch (...) {
        // A failure may quote recipe or server text: its control characters are escaped.
        logging::ConsoleStream::standardError().write(
            util::text::escapeControls(util::errors::report(std::current_exception()), true));
        status = 1;
    }
    logging::TavoroLoggers::shutdown();
    return status;
}

} // namespace kelpforge::core
