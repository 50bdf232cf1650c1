#include "core/Registrations.hpp"

#include "core/command/impl/Registrations.hpp"
#include "core/http/Registrations.hpp"
#include "core/kube/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/alveolus/Registrations.hpp"
#include "core/service/maven/Registrations.hpp"
#include "core/service/recipe/Registrations.hpp"

#include <algorithm>
#include <iterator>

namespace kelpforge::core {

std::vector<service::Registration> registrations() {
    std::vector<service::Registration> table;
    // Moved, not copied out of an initializer list: every run builds this table.
    auto append = [&table](std::vector<service::Registration> rows) {
        std::move(rows.begin(), rows.end(), std::back_inserter(table));
    };
    // Lower subsystems first: observers are told of an event in this order.
    append(service::registrations());
    append(http::registrations());
    append(kube::registrations());
    append(service::maven::registrations());
    append(service::recipe::registrations());
    append(service::alveolus::registrations());
    append(command::impl::registrations());
    return table;
}

} // namespace kelpforge::core
