#include "core/Registrations.hpp"

#include "core/command/impl/Registrations.hpp"
#include "core/http/Registrations.hpp"
#include "core/kube/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/alveolus/Registrations.hpp"
#include "core/service/maven/Registrations.hpp"
#include "core/service/recipe/Registrations.hpp"

namespace kelpforge::core {

std::vector<service::Registration> registrations() {
    std::vector<service::Registration> table;
    // Lower subsystems first: observers are told of an event in this order.
    for (auto rows : {service::registrations(), http::registrations(), kube::registrations(),
                      service::maven::registrations(), service::recipe::registrations(),
                      service::alveolus::registrations(), command::impl::registrations()}) {
        std::move(rows.begin(), rows.end(), std::back_inserter(table));
    }
    return table;
}

} // namespace kelpforge::core
