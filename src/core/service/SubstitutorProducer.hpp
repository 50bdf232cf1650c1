#pragma once

#include "core/lang/Substitutor.hpp"
#include "logging/TavoroLogger.hpp"

#include <memory>

namespace kelpforge::core::service {

class Registry;

// Makes a placeholder engine for each service that asks for one. Its lookup is the layered
// configuration; every resolution is logged at FINEST (the name only: values may be secrets) and
// announced with OnPlaceholder.
class SubstitutorProducer {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.service.SubstitutorProducer";

    explicit SubstitutorProducer(Registry& registry);

    // A new engine per call.
    std::shared_ptr<lang::Substitutor> substitutor();

private:
    class AnnouncingSubstitutor;

    Registry& registry_;
    std::shared_ptr<logging::TavoroLogger> logger_;
};

} // namespace kelpforge::core::service
