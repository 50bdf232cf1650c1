/*
 * Makes placeholder substitutors that look names up in the run's configuration and announce each
 * getOrDefault() result. Every substitutor() call returns a new object sharing the producer's
 * logger. It keeps a reference to the registry, which must therefore outlive it.
 */
#include "core/service/SubstitutorProducer.hpp"

#include "core/configuration/ProcessSettings.hpp"
#include "core/event/OnPlaceholder.hpp"
#include "core/service/Registry.hpp"
#include "logging/TavoroLoggers.hpp"

namespace kelpforge::core::service {

class SubstitutorProducer::AnnouncingSubstitutor : public lang::Substitutor {
public:
    AnnouncingSubstitutor(Registry& registry, std::shared_ptr<logging::TavoroLogger> logger)
        : Substitutor(
              Lookup([&registry](const std::string& name, const std::optional<std::string>&) {
                  // Uses the constructor's parameter because the base is built before registry_.
                  // The configuration is fetched at each lookup, so a lookup before
                  // Registry::start() throws.
                  return registry.config().getValue(name);
              }),
              // The process setting, not the layered configuration: the bound guards the lookups.
              parseMaxIterations(configuration::ProcessSettings::get(kMaxIterationsKey))),
          registry_(registry), logger_(std::move(logger)) {}

    std::optional<std::string>
    getOrDefault(const std::string& name,
                 const std::optional<std::string>& defaultValue) const override {
        auto value = Substitutor::getOrDefault(name, defaultValue);
        logger_->finest([&] {
            return "Resolved placeholder '" + name + "'" +
                   (value ? std::string() : std::string(" to no value"));
        });
        // Fired after resolution, also when no value was found. Observers receive the value
        // itself, while the log message gives only the name.
        registry_.fire(event::OnPlaceholder{name, defaultValue, value});
        return value;
    }

private:
    Registry& registry_;
    std::shared_ptr<logging::TavoroLogger> logger_;
};

SubstitutorProducer::SubstitutorProducer(Registry& registry)
    : registry_(registry), logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

std::shared_ptr<lang::Substitutor> SubstitutorProducer::substitutor() {
    return std::make_shared<AnnouncingSubstitutor>(registry_, logger_);
}

} // namespace kelpforge::core::service
