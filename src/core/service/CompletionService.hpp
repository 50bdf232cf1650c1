#pragma once

#include "core/command/Executable.hpp"
#include "core/service/ParameterExtractor.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelpforge::core::service {

class Registry;

// The run's model of every command and its options, built once from the registry, read by shell
// completion and by the completion of help's own options.
class CompletionService {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.service.CompletionService";

    // One command of the model; immutable once built.
    struct Command {
        std::shared_ptr<command::Executable> executable;
        // Taken from executable->completer() when the model is built; lives as long as it.
        command::Executable::Completer* completer = nullptr;
        // A fresh option sequence on every call, over lists computed once.
        std::function<std::vector<ParameterExtractor::Parameter>()> parameters;

        std::vector<ParameterExtractor::Parameter> get() const { return parameters(); }
    };

    // Command name to command, iterated in the registry's order.
    class Commands {
    public:
        const Command* find(std::string_view name) const;
        std::vector<std::string> names() const;
        std::size_t size() const { return entries_.size(); }
        auto begin() const { return entries_.begin(); }
        auto end() const { return entries_.end(); }

    private:
        friend class CompletionService;
        std::vector<std::pair<std::string, Command>> entries_;
        std::unordered_map<std::string, std::size_t> index_;
    };

    // The commands whose option sequence holds only their own options.
    static const std::set<std::string, std::less<>>& noSharedConfigCommandNames();

    explicit CompletionService(Registry& registry);

    // Creates every registered command (a command that cannot be created fails the model) and
    // reads every shared-option holder's declarations without creating the holder.
    void init();

    const Commands& getCommands() const { return commands_; }
    const std::vector<ParameterExtractor::Parameter>& getShared() const { return *shared_; }

private:
    Registry& registry_;
    Commands commands_;
    std::shared_ptr<const std::vector<ParameterExtractor::Parameter>> shared_;
};

} // namespace kelpforge::core::service
