#pragma once

#include "core/configuration/Unset.hpp"
#include "core/lang/Future.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::command {

// A command of the tool, found by name() in the registration table and run by the launcher.
class Executable {
public:
    // The conventional default of options that have no value (commands name it so).
    // NOLINTNEXTLINE(readability-identifier-naming): the name commands know it by
    static constexpr std::string_view UNSET = configuration::kUnset;

    // Proposes values of one option during shell completion.
    class Completer {
    public:
        virtual ~Completer() = default;
        virtual std::vector<std::string> complete(const std::map<std::string, std::string>& options,
                                                  const std::string& optionName) {
            (void)options;
            (void)optionName;
            return {};
        }
    };

    virtual ~Executable() = default;

    // The completer of this command; the default proposes nothing.
    virtual Completer& completer() {
        static Completer none;
        return none;
    }
    // Short description, a line "// end of short description", then the long description.
    virtual std::string description() const = 0;
    // Runs the command on the main thread; the work may go on elsewhere until the result completes.
    virtual lang::Future<lang::Unit> execute() = 0;
    virtual bool hidden() const { return false; }
    virtual std::string name() const = 0;
};

// A command that proposes its own option values.
class CompletingExecutable : public Executable, public Executable::Completer {
public:
    Executable::Completer& completer() override { return *this; }
    std::vector<std::string> complete(const std::map<std::string, std::string>& options,
                                      const std::string& optionName) override = 0;
};

} // namespace kelpforge::core::command
