/*
 * Runs a table of include conditions through ConditionEvaluator and compares each verdict with the
 * expected one. A case puts its variables in the process environment, gives app.enabled to at most
 * one configuration layer, then builds its own Config and evaluator. ENV conditions answer from
 * the process environment, SYSTEM_PROPERTY conditions from that Config. The environment and the
 * process settings outlive a case, so the fixture clears them afterwards.
 */
#include "core/service/alveolus/ConditionEvaluator.hpp"
#include "core/configuration/Config.hpp"
#include "core/configuration/ConfigSource.hpp"
#include "core/configuration/process/ProcessSettings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::service::alveolus {
namespace {

using descriptor::Manifest;
using Type = Manifest::ConditionType;
using Op = Manifest::ConditionOperator;

Manifest::Condition condition(Type type, std::optional<std::string> key,
                              std::optional<std::string> value, bool negate = false) {
    Manifest::Condition c;
    c.setType(type);
    c.setKey(std::move(key));
    c.setValue(std::move(value));
    c.setNegate(negate);
    return c;
}

struct Case {
    std::string name;
    std::optional<Op> op; // absent: no includeIf at all
    std::vector<Manifest::Condition> conditions;
    // Teardown unsets each name listed here and does not bring back an earlier value, so pick
    // names nothing else in the process needs.
    std::map<std::string, std::string> environment; // set for the case; "<unset>" unsets
    std::string layer; // where app.enabled is set: "settings", "environment", "cli", "overlay", ""
    bool expected;
};

const std::string kLayerKey = "app.enabled";

class ConditionEvaluatorTable : public testing::TestWithParam<Case> {
protected:
    void TearDown() override {
        for (const auto& [key, value] : GetParam().environment) {
            ::unsetenv(key.c_str());
        }
        configuration::ProcessSettings::remove(kLayerKey);
    }
};

TEST_P(ConditionEvaluatorTable, decides) {
    const auto& c = GetParam();
    for (const auto& [key, value] : c.environment) {
        // Unsetting explicitly keeps a variable inherited from the calling shell from deciding the
        // case.
        if (value == "<unset>") {
            ::unsetenv(key.c_str());
        } else {
            ::setenv(key.c_str(), value.c_str(), 1);
        }
    }
    // Handed to the environment source as a map, so that layer is tested without touching the real
    // environment.
    std::map<std::string, std::string> variables;
    if (c.layer == "settings") {
        configuration::ProcessSettings::set(kLayerKey, "true");
    } else if (c.layer == "environment") {
        variables["APP_ENABLED"] = "true";
    }
    auto cli = std::make_shared<configuration::ConfigurableConfigSource>();
    if (c.layer == "cli") {
        cli->properties()[kLayerKey] = "true";
    }
    // All four sources are present in each case but at most one is given the key, so the table
    // shows that each layer is reached, not which one wins.
    configuration::Config config(
        {std::make_shared<configuration::SystemPropertiesConfigSource>(),
         std::make_shared<configuration::EnvironmentConfigSource>(variables), cli,
         std::make_shared<configuration::ThreadLocalConfigSource>()});
    ConditionEvaluator evaluator(config);
    // Stays absent when the case has no operator. That differs from a present block without
    // conditions: the first is expected true, the second false under ANY.
    std::optional<Manifest::Conditions> includeIf;
    if (c.op) {
        includeIf.emplace();
        includeIf->setOperator(*c.op);
        includeIf->setConditions(c.conditions);
    }
    // The overlay belongs to the withContext call, so the evaluation has to happen inside its
    // callback; the verdict comes back as the call's result.
    bool result = c.layer == "overlay"
                      ? configuration::ThreadLocalConfigSource::withContext(
                            {{kLayerKey, "true"}}, [&] { return evaluator.test(includeIf); })
                      : evaluator.test(includeIf);
    EXPECT_EQ(result, c.expected);
}

// Carries no value, so the text "true" satisfies it. kLayerKey must stay defined above, since
// globals in one file are initialised in order.
const auto kProperty = condition(Type::SYSTEM_PROPERTY, kLayerKey, std::nullopt);

// A blank or absent key makes a condition hold before negation, so a blank key with negate gives
// false. An empty value matches both an unset and an empty variable. With KF_A=0 and KF_B=2 where
// 1 and 2 are wanted, only the second holds: ANY gives true, ALL false. Each name becomes part of
// a test name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Conditions, ConditionEvaluatorTable,
    testing::Values(
        Case{"absent", std::nullopt, {}, {}, "", true},
        Case{"anyOfNone", Op::ANY, {}, {}, "", false}, Case{"allOfNone", Op::ALL, {}, {}, "", true},
        Case{"blankKey", Op::ALL, {condition(Type::ENV, "  ", "x")}, {}, "", true},
        Case{"blankKeyNegated", Op::ALL, {condition(Type::ENV, "", "x", true)}, {}, "", false},
        Case{"absentKey", Op::ALL, {condition(Type::ENV, std::nullopt, "x")}, {}, "", true},
        Case{"envTrue",
             Op::ALL,
             {condition(Type::ENV, "KF_MONITORING", std::nullopt)},
             {{"KF_MONITORING", "true"}},
             "",
             true},
        Case{"envUpperCaseIsNotTrue",
             Op::ALL,
             {condition(Type::ENV, "KF_MONITORING", std::nullopt)},
             {{"KF_MONITORING", "TRUE"}},
             "",
             false},
        Case{"envUnset",
             Op::ALL,
             {condition(Type::ENV, "KF_MONITORING", std::nullopt)},
             {{"KF_MONITORING", "<unset>"}},
             "",
             false},
        Case{"envEmptyValueUnset",
             Op::ALL,
             {condition(Type::ENV, "KF_MONITORING", "")},
             {{"KF_MONITORING", "<unset>"}},
             "",
             true},
        Case{"envEmptyValueEmpty",
             Op::ALL,
             {condition(Type::ENV, "KF_MONITORING", "")},
             {{"KF_MONITORING", ""}},
             "",
             true},
        Case{"envNegated",
             Op::ALL,
             {condition(Type::ENV, "KF_MONITORING", "on", true)},
             {{"KF_MONITORING", "on"}},
             "",
             false},
        Case{"anyOneHolds",
             Op::ANY,
             {condition(Type::ENV, "KF_A", "1"), condition(Type::ENV, "KF_B", "2")},
             {{"KF_A", "0"}, {"KF_B", "2"}},
             "",
             true},
        Case{"allOneFails",
             Op::ALL,
             {condition(Type::ENV, "KF_A", "1"), condition(Type::ENV, "KF_B", "2")},
             {{"KF_A", "0"}, {"KF_B", "2"}},
             "",
             false},
        Case{"propertyUnset", Op::ALL, {kProperty}, {}, "", false},
        Case{"propertyFromSettings", Op::ALL, {kProperty}, {}, "settings", true},
        Case{"propertyFromEnvironment", Op::ALL, {kProperty}, {}, "environment", true},
        Case{"propertyFromCommandLine", Op::ALL, {kProperty}, {}, "cli", true},
        Case{"propertyFromOverlay", Op::ALL, {kProperty}, {}, "overlay", true},
        Case{"propertyIsNotAnEnvironmentVariable",
             Op::ALL,
             {condition(Type::ENV, kLayerKey, std::nullopt)},
             {},
             "cli",
             false}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
} // namespace kelpforge::core::service::alveolus
