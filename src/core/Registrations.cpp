/*
 * Joins the registration tables of eight subsystems into the one list the program works from. Each
 * call gathers the parts afresh, adds up their sizes, then moves the rows over one part after
 * another; nothing is kept between calls and the caller owns the result. A new subsystem needs an
 * include here and a place in the array, whose size is spelled out.
 */
#include "core/Registrations.hpp"

#include "core/command/impl/Registrations.hpp"
#include "core/http/Registrations.hpp"
#include "core/kube/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/alveolus/Registrations.hpp"
#include "core/service/maven/Registrations.hpp"
#include "core/service/recipe/Registrations.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace kelpforge::core {

std::vector<service::Registration> registrations() {
    // Lower subsystems first: observers are told of an event in this order.
    std::array<std::vector<service::Registration>, 8> parts{service::registrations(),
                                                            lang::placeholder::registrations(),
                                                            http::registrations(),
                                                            kube::registrations(),
                                                            service::maven::registrations(),
                                                            service::recipe::registrations(),
                                                            service::alveolus::registrations(),
                                                            command::impl::registrations()};
    // Moved into a table sized once: every run builds it.
    std::size_t size = 0;
    for (const auto& part : parts) {
        size += part.size();
    }
    std::vector<service::Registration> table;
    table.reserve(size);
    // Rows keep the order of the parts and their own order inside each part. The parts hold only
    // moved-from rows afterwards and are dropped with this call.
    for (auto& part : parts) {
        std::move(part.begin(), part.end(), std::back_inserter(table));
    }
    return table;
}

} // namespace kelpforge::core
