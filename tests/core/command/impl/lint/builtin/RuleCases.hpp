#pragma once

#include "core/command/impl/lint/LintingCheck.hpp"
#include "core/command/impl/lint/builtin/BuiltinRules.hpp"
#include "core/util/Errors.hpp"
#include "core/yaml/YamlParser.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace kelpforge::core::command::impl::lint {

inline void PrintTo(const LintError& error, std::ostream* out) {
    *out << error.toString();
}

namespace builtin::testing {

using Level = LintError::LintLevel;
using Descriptor = LintingCheck::LintableDescriptor;

inline LintError error(std::string message) {
    return LintError(Level::ERROR, std::move(message));
}
inline LintError warning(std::string message) {
    return LintError(Level::WARNING, std::move(message));
}

inline json::Json yaml(const std::string& text) {
    static const yaml::YamlParser parser;
    return parser.load(text);
}

// One document judged by one built-in rule, as alveolus "demo" and descriptor "web" of the
// lint command: either the rule does not accept it, or its findings, or the message of the
// failure its result carries.
struct RuleCase {
    std::string name;
    std::string rule;
    std::string document; // YAML
    std::vector<LintError> findings;
    std::string failure;
    bool accepted = true;
};

inline std::string caseName(const ::testing::TestParamInfo<RuleCase>& info) {
    return info.param.name;
}

inline std::shared_ptr<LintingCheck> makeRule(const std::string& name) {
    const auto* entry = BuiltinRules::findByName(name);
    if (!entry) {
        throw std::logic_error("no built-in rule " + name);
    }
    return entry->create();
}

class RuleTableTest : public ::testing::TestWithParam<RuleCase> {
protected:
    void judge() {
        const RuleCase& c = GetParam();
        auto rule = makeRule(c.rule);
        Descriptor descriptor("demo", "web", yaml(c.document));
        ASSERT_EQ(c.accepted, rule->accept(descriptor));
        if (!c.accepted) {
            return;
        }
        auto result = rule->validate(descriptor);
        ASSERT_TRUE(result.isDone()); // synchronous rules complete before validate() returns
        if (!c.failure.empty()) {
            ASSERT_TRUE(result.isFailed()) << "findings instead of a failure";
            EXPECT_EQ(c.failure, util::errors::message(result.error()));
            return;
        }
        ASSERT_FALSE(result.isFailed()) << util::errors::message(result.error());
        EXPECT_EQ(c.findings, result.get());
    }
};

} // namespace builtin::testing
} // namespace kelpforge::core::command::impl::lint

namespace kelpforge::core::command::impl::lint::builtin::testing {

inline const std::vector<std::string>& runnableKinds() {
    static const std::vector<std::string> kinds{"Pod", "Job", "CronJob", "Deployment",
                                                "DeploymentConfig"};
    return kinds;
}

// A workload of the kind whose pod spec is the given YAML, where that kind keeps it (a Pod's
// spec, a pod template, a CronJob's job template), as JSON text.
inline std::string workload(const std::string& kind, const std::string& podSpec) {
    json::Json document = json::Json::object();
    document["apiVersion"] = kind == "Pod" ? "v1" : "apps/v1";
    document["kind"] = kind;
    document["metadata"]["name"] = "app";
    json::Json spec = yaml(podSpec);
    if (kind == "Pod") {
        document["spec"] = spec;
    } else if (kind == "CronJob") {
        document["spec"]["jobTemplate"]["spec"]["template"]["spec"] = spec;
    } else {
        document["spec"]["template"]["spec"] = spec;
    }
    return document.dump();
}

// The same pod spec in a workload of each kind, each expecting the same outcome.
inline std::vector<RuleCase> inEveryKind(const RuleCase& shape, const std::string& podSpec,
                                         const std::vector<std::string>& kinds = runnableKinds()) {
    std::vector<RuleCase> out;
    for (const auto& kind : kinds) {
        RuleCase c = shape;
        c.name = shape.name + "In" + kind;
        c.document = workload(kind, podSpec);
        out.push_back(c);
    }
    return out;
}

inline std::vector<RuleCase> joined(std::initializer_list<std::vector<RuleCase>> parts) {
    std::vector<RuleCase> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The failure message of a rule that cannot read a member of the document.
inline std::string unreadable(const std::string& rule, const std::string& place,
                              const std::string& actual, const std::string& expected) {
    return "Lint rule '" + rule + "' cannot read descriptor 'web' of alveolus 'demo': '" + place +
           "' is " + actual + " where " + expected + " is expected";
}

} // namespace kelpforge::core::command::impl::lint::builtin::testing
