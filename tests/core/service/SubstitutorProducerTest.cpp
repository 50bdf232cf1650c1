/*
 * Checks the placeholder engine made by SubstitutorProducer: where it looks up values, which
 * events it fires and where its nesting limit comes from. Values come from the registry's layered
 * configuration, including the overlay of the current thread. Each resolved or missing placeholder
 * is sent as an event, which the recorder keeps in order.
 */
#include "core/service/SubstitutorProducer.hpp"
#include "core/configuration/ConfigSource.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/event/OnPlaceholder.hpp"
#include "core/service/Registry.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::service {
namespace {

struct PlaceholderRecorder {
    std::vector<event::OnPlaceholder> seen;
    void onPlaceholder(const event::OnPlaceholder& e) { seen.push_back(e); }
};

TEST(SubstitutorProducerTest, ResolvesFromTheLayeredConfigurationAndAnnouncesEveryPlaceholder) {
    Registry registry(
        {registration::shared<SubstitutorProducer>(SubstitutorProducer::kClassName),
         registration::observes(registration::shared<PlaceholderRecorder>("test.Recorder"),
                                &PlaceholderRecorder::onPlaceholder)});
    registry.start();
    registry.config().find<configuration::ConfigurableConfigSource>()->properties()["app.name"] =
        "demo";
    auto producer = registry.get<SubstitutorProducer>();
    auto first = producer->substitutor();
    EXPECT_NE(first, producer->substitutor()); // one engine per asking service

    std::string out =
        configuration::ThreadLocalConfigSource::withContext({{"app.replicas", "3"}}, [&] {
            // Covers four outcomes in one text: a command line value, a thread overlay value, the
            // default written after ":-", and no value at all, which prints as "null".
            return first->replace("{{app.name}}/{{app.replicas}}/{{app.port:-8080}}/{{none}}");
        });
    EXPECT_EQ("demo/3/8080/null", out);
    auto& seen = registry.get<PlaceholderRecorder>()->seen;
    // The fields are the key, the default if one was written, and the result. A default that was
    // used appears twice, as with 8080, and a missing value leaves both empty.
    EXPECT_EQ((std::vector<event::OnPlaceholder>{{"app.name", std::nullopt, "demo"},
                                                 {"app.replicas", std::nullopt, "3"},
                                                 {"app.port", "8080", "8080"},
                                                 {"none", std::nullopt, std::nullopt}}),
              seen);
    registry.close();
}

// The bound is the process setting at the engine's creation, never the layered configuration.
TEST(SubstitutorProducerTest, EngineTakesTheNestingLimitFromTheProcessSettingsAtCreation) {
    Registry registry({registration::shared<SubstitutorProducer>(SubstitutorProducer::kClassName)});
    registry.start();
    registry.config()
        .find<configuration::ConfigurableConfigSource>()
        ->properties()[lang::Substitutor::kMaxIterationsKey] = "7";
    // Must precede the request for the engine, which reads the limit when it is created. The 7 in
    // the layered configuration has to be ignored, and the later change to 5 must not reach the
    // existing engine, which keeps 0.
    configuration::ProcessSettings::set(lang::Substitutor::kMaxIterationsKey, "0");
    auto engine = registry.get<SubstitutorProducer>()->substitutor();
    configuration::ProcessSettings::set(lang::Substitutor::kMaxIterationsKey, "5");
    EXPECT_EQ(0, engine->maxIterations());
    // The setting belongs to the process, so it has to be removed for this last check and for
    // tests that run later.
    configuration::ProcessSettings::remove(lang::Substitutor::kMaxIterationsKey);
    EXPECT_EQ(lang::Substitutor::kDefaultMaxIterations,
              registry.get<SubstitutorProducer>()->substitutor()->maxIterations());
}

} // namespace
} // namespace kelpforge::core::service
