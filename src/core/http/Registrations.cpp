/*
 * Returns a new vector with a single row, which registers HttpClientProducer as shared with
 * ConfigHolder as the second type argument.
 */
#include "core/http/Registrations.hpp"

#include "core/configuration/ConfigHolder.hpp"
#include "core/http/HttpClientProducer.hpp"

namespace kelpforge::core::http {

std::vector<service::Registration> registrations() {
    using namespace service::registration;
    return {
        shared<HttpClientProducer, configuration::ConfigHolder>(),
    };
}

} // namespace kelpforge::core::http
