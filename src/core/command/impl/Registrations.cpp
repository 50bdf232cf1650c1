#include "core/command/impl/Registrations.hpp"

#include "core/command/impl/HelpCommand.hpp"
#include "core/command/impl/HttpCommand.hpp"

namespace kelpforge::core::command::impl {

std::vector<service::Registration> registrations() {
    return {
        service::registration::command<HelpCommand>(HelpCommand::kClassName),
        service::registration::command<HttpCommand>(HttpCommand::kClassName),
    };
}

} // namespace kelpforge::core::command::impl
