/*
 * Builds the table of commands that completion works from: name, live command object, its
 * completer and a function yielding its parameters. `init` first collects the options of the
 * configuration holders into one shared list, then creates each registered command and ties it to
 * that list or to its own parameters alone. Lookups go from name to position to entry, so the two
 * containers inside `Commands` must be filled together.
 */
#include "core/service/CompletionService.hpp"

#include "core/configuration/ConfigHolder.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Errors.hpp"

namespace kelpforge::core::service {

using Parameters = std::vector<ParameterExtractor::Parameter>;

const CompletionService::Command* CompletionService::Commands::find(std::string_view name) const {
    // An unknown name gives null. A found pointer leads into `entries_`, so it must not be kept
    // across another `init`, which replaces the table.
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::vector<std::string> CompletionService::Commands::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    // Walks the entries and not the index, so names come out in the order the registry listed the
    // commands.
    for (const auto& [name, command] : entries_) {
        out.push_back(name);
    }
    return out;
}

const std::set<std::string, std::less<>>& CompletionService::noSharedConfigCommandNames() {
    // Commands named here are offered only their own parameters. The match is on the exact name,
    // so renaming a command means changing its entry too.
    static const std::set<std::string, std::less<>> names{
        "add-alveolus", "build", "cipher-password", "create-master-password", "new", "version"};
    return names;
}

CompletionService::CompletionService(Registry& registry) : registry_(registry) {}

void CompletionService::init() {
    auto shared = std::make_shared<Parameters>();
    // Options of configuration holders keep their keys unchanged, whereas a command's own keys go
    // through `commandMapper` with its name.
    auto whole = [](const std::string& key) { return key; };
    for (const auto* holder : registry_.registrationsOf<configuration::ConfigHolder>()) {
        auto options = ParameterExtractor::toParameters(*holder, whole);
        shared->insert(shared->end(), options.begin(), options.end());
    }
    shared_ = shared;

    Commands commands;
    std::unordered_map<std::string, std::string> classByName;
    for (const auto* registration : registry_.registrationsOf<command::Executable>()) {
        auto executable = registry_.createCommand(*registration);
        std::string name = executable->name();
        // `emplace` leaves an existing entry alone, so on a clash `first` still holds the class
        // registered earlier. If classes A and B both answer to `build`, the message ends in
        // `'build': A and B`.
        auto [first, added] = classByName.emplace(name, registration->className);
        if (!added) {
            throw util::InvalidStateError("Duplicate command name '" + name +
                                          "': " + first->second + " and " +
                                          std::string(registration->className));
        }
        auto own = std::make_shared<const Parameters>(ParameterExtractor::toParameters(
            *registration, ParameterExtractor::commandMapper(name)));
        Command command;
        // Must come before the move on the next line, after which `executable` no longer holds the
        // command.
        command.completer = &executable->completer();
        command.executable = std::move(executable);
        if (noSharedConfigCommandNames().count(name) != 0) {
            command.parameters = [own] { return *own; };
        } else {
            std::shared_ptr<const Parameters> withShared = shared_;
            // Both lists are captured as shared pointers, so they outlive this call and are merged
            // only when asked for. With 5 shared options and 3 of its own, a command yields 8,
            // shared ones first, in a fresh vector.
            command.parameters = [withShared, own] {
                Parameters all = *withShared;
                all.insert(all.end(), own->begin(), own->end());
                return all;
            };
        }
        // The size before the append is the position the new entry will take: with 3 entries
        // stored, the fourth is indexed as 3. The append also moves `name` away, so this line has
        // to come first.
        commands.index_.emplace(name, commands.entries_.size());
        commands.entries_.emplace_back(std::move(name), std::move(command));
    }
    // The table is swapped in only when complete, so a duplicate name that throws leaves the
    // previous commands in place, though `shared_` has already been replaced.
    commands_ = std::move(commands);
}

} // namespace kelpforge::core::service
