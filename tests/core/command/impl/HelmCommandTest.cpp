#include "core/command/impl/HelmCommand.hpp"

#include "core/command/impl/Registrations.hpp"
#include "core/http/Registrations.hpp"
#include "core/kube/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/service/alveolus/Registrations.hpp"
#include "core/service/maven/Registrations.hpp"
#include "core/service/recipe/Registrations.hpp"
#include "core/util/Errors.hpp"
#include "support/ScopedSettings.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

namespace kelpforge::core::command::impl {
namespace {

using event::OnPlaceholder;
using event::OnPrepareDescriptor;

OnPlaceholder resolved(std::string name, std::optional<std::string> defaultValue,
                       std::optional<std::string> value, bool sensitive = false) {
    return OnPlaceholder{std::move(name), std::move(defaultValue), std::move(value), sensitive};
}

TEST(HelmCommandTest, ValuesNestSortCommentAndMarkTheKeysUsedWithSeveralValues) {
    std::vector<OnPlaceholder> events{
        resolved("unset", std::nullopt, std::nullopt),
        resolved("replicas", "1", "1"),
        resolved("db.port", "5432", "5432"),
        resolved("image", "b", "b"),
        resolved("db.host", std::nullopt, "localhost"),
        resolved("image", "a", "a"),
        resolved("replicas", "1", "1"),
    };
    HelmCommand::Descriptions descriptions{
        {"replicas", "Replica count"}, {"db", "Database"}, {"db.host", "Host\nsecond line"}};

    EXPECT_EQ(HelmCommand::valuesFor(HelmCommand::exportableEvents(events), descriptions),
              "# Replica count\n"
              "replicas: \"1\"\n"
              "#unset: \"\"\n"
              "# IMPORTANT: this is an available placeholder but it is not used a single time so "
              "you can't globally configure it\n"
              "# image: \"a\"\n"
              "# Database\n"
              "db:\n"
              "  # Host\n"
              "  # second line\n"
              "  host: \"localhost\"\n"
              "  port: \"5432\"\n"
              "\n");
    EXPECT_EQ(HelmCommand::valuesFor({}, {}), "\n");
}

TEST(HelmCommandTest, ValuesAreYamlForHelmWhateverTheNamesAndTexts) {
    std::vector<OnPlaceholder> events{
        resolved("a-b", "x", "x"),
        resolved("motd", "first line\nsecond \"line\" \\ end", std::nullopt),
        resolved("true", "yes", "yes"),
        resolved("1st.port", "80", "80"),
        resolved("blank", "  ", std::nullopt),
    };
    EXPECT_EQ(HelmCommand::valuesFor(HelmCommand::exportableEvents(events), {}),
              "a-b: \"x\"\n"
              "#blank: \"  \"\n"
              "motd: \"first line\\nsecond \\\"line\\\" \\\\ end\"\n"
              "\"true\": \"yes\"\n"
              "\"1st\":\n"
              "  port: \"80\"\n"
              "\n");
}

TEST(HelmCommandTest, ValuesNeverHoldACredentialButShowTheDefaultOfAValueMadeFromOne) {
    std::vector<OnPlaceholder> events{
        resolved("kelpforge-decipher:{{master}},{AbCd}", std::nullopt, "s3cret", true),
        resolved("master", std::nullopt, "m4ster", true),
        resolved("db.password", "changeme", "s3cret"),
        resolved("token", "s3cret", "s3cret"),
        resolved("url", std::nullopt, "https://u:s3cret@host"),
        resolved("kelpforge-base64:s3cret", std::nullopt, "czNjcmV0"),
    };
    std::string values = HelmCommand::valuesFor(HelmCommand::exportableEvents(events), {});
    EXPECT_EQ(values, "#token: \"\"\n"
                      "#url: \"\"\n"
                      "db:\n"
                      "  password: \"changeme\"\n"
                      "\n");
    // With nothing but commented entries under it, a key is an empty map, not null.
    EXPECT_EQ(HelmCommand::valuesFor(HelmCommand::exportableEvents(
                                         {events[0], resolved("db.password", "s3cret", "s3cret")}),
                                     {}),
              "db: {}\n"
              "  #password: \"\"\n"
              "\n");
    for (const char* secret : {"s3cret", "m4ster", "AbCd", "decipher"}) {
        EXPECT_EQ(values.find(secret), std::string::npos) << secret;
    }
}

TEST(HelmCommandTest, TemplatesTurnPlaceholdersIntoValuesExpressions) {
    struct Case {
        const char* content;
        const char* expected;
    };
    const Case cases[] = {
        {"replicas: {{replicas:-1}}", "replicas: {{ .Values.replicas }}"},
        {"tag: {{image.tag}}", "tag: {{ .Values.image.tag }}"},
        {"port: {{my-app.port}}", "port: {{ index .Values \"my-app\" \"port\" }}"},
        {"v: {{a-b:-x}}", "v: {{ index .Values \"a-b\" }}"},
        {"v: {{say\"hi}}", "v: {{ index .Values \"say\\\"hi\" }}"},
        {"v: {{outer:-{{inner}}}}", "v: {{ .Values.outer }}"},
        {"v: \\{{literal}} and {{x}}", "v: {{ \"{{\" }}literal}} and {{ .Values.x }}"},
        {"v: {{unclosed", "v: {{ \"{{\" }}unclosed"},
        {"plain: text}}", "plain: text}}"},
        {"v: {{pre.{{env}}.x%}}", "v: {{ index .Values (printf \"pre.%v.x%%\" (.Values.env)) }}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelmCommand::templateContent(c.content), c.expected) << c.content;
    }
}

TEST(HelmCommandTest, TemplateFilesAreNamedAfterAlveolusAndDescriptorAndStayInTheChart) {
    struct Case {
        const char* alveolus;
        const char* descriptor;
        const char* file;
    };
    const Case cases[] = {
        {"shop", "web.yaml", "shop.web.yaml"}, {"shop", "web", "shop.web.yaml"},
        {"shop", "web.json", "shop.web.yaml"}, {"shop", "cfg.yml", "shop.cfg.yaml"},
        {"shop", "a.txt", "shop.a.txt.yaml"},  {"g:a:1.0", "x.yaml", "g:a:1.0.x.yaml"},
    };
    for (const auto& c : cases) {
        auto file = HelmCommand::templateFor(OnPrepareDescriptor{c.alveolus, c.descriptor, "", {}});
        EXPECT_EQ(file.file.string(), c.file) << c.descriptor;
    }
    for (auto [alveolus, descriptor] :
         {std::pair{"../up", "web.yaml"}, std::pair{"/etc", "web.yaml"},
          std::pair{"shop", "../../../x.yaml"}}) {
        try {
            (void)HelmCommand::templateFor(OnPrepareDescriptor{alveolus, descriptor, "", {}});
            ADD_FAILURE() << alveolus << " " << descriptor;
        } catch (const util::InvalidArgumentError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("'") + descriptor + "'"),
                      std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("outside of the chart folder"), std::string::npos);
        }
    }
}

TEST(HelmCommandTest, SpyRecordsOnlyWhileActiveAndHidesThePlaceholderMapKeys) {
    HelmCommand::HelmChartSpy spy;
    spy.onPlaceholder(resolved("early", std::nullopt, "1"));
    spy.onDescriptor(OnPrepareDescriptor{"a", "d", "", {{"k", "v"}}});
    spy.setActive(true);
    spy.onDescriptor(OnPrepareDescriptor{"a", "d", "text", {{"mapped", "v"}}});
    spy.onPlaceholder(resolved("mapped", std::nullopt, "v"));
    spy.onPlaceholder(resolved("free", std::nullopt, "1"));
    spy.clearIgnoredKeys();
    spy.onPlaceholder(resolved("mapped", "later", "v"));
    spy.setActive(false);
    spy.onPlaceholder(resolved("late", std::nullopt, "1"));

    ASSERT_EQ(spy.getDescriptors().size(), 1U);
    EXPECT_EQ(spy.getDescriptors()[0].content, "text");
    std::vector<OnPlaceholder> expected{resolved("free", std::nullopt, "1"),
                                        resolved("mapped", "later", "v")};
    EXPECT_EQ(spy.getEvents(), expected);
}

// Two descriptors prepared at the same time on two threads: each one's placeholder map hides
// only the resolutions of its own preparation, whichever thread announced first.
TEST(HelmChartSpyConcurrencyTest, KeysOfOneThreadNeverHideAnotherThreadsResolutions) {
    HelmCommand::HelmChartSpy spy;
    spy.setActive(true);
    std::barrier announced(2);
    auto prepare = [&](const std::string& own, const std::string& other) {
        spy.onDescriptor(OnPrepareDescriptor{own, own + ".yaml", "", {{own, "v"}}});
        announced.arrive_and_wait();
        spy.onPlaceholder(resolved(own, std::nullopt, "v"));
        spy.onPlaceholder(resolved(other, std::nullopt, "v"));
        spy.clearIgnoredKeys();
    };
    std::thread first(prepare, "a", "b");
    std::thread second(prepare, "b", "a");
    first.join();
    second.join();

    auto events = spy.getEvents();
    ASSERT_EQ(events.size(), 2U);
    std::set<std::string> names{events[0].name, events[1].name};
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(spy.getDescriptors().size(), 2U);
}

} // namespace
} // namespace kelpforge::core::command::impl

namespace kelpforge::core::command::impl {
namespace {

std::vector<service::Registration> allRows() {
    std::vector<service::Registration> table;
    for (auto rows :
         {service::registrations(), lang::placeholder::registrations(), http::registrations(),
          kube::registrations(), service::maven::registrations(), service::recipe::registrations(),
          service::alveolus::registrations(), command::impl::registrations()}) {
        std::move(rows.begin(), rows.end(), std::back_inserter(table));
    }
    return table;
}

// The command in a registry of its own, its options from process settings.
class HelmCommandRunTest : public ::testing::Test {
protected:
    std::shared_ptr<HelmCommand> command(const std::map<std::string, std::string>& options) {
        for (const auto& [key, value] : options) {
            settings_.set("kelpforge.helm." + key, value);
        }
        registry_.start();
        return registry_.create<HelmCommand>();
    }
    std::shared_ptr<HelmCommand::HelmChartSpy> spy() {
        return registry_.get<HelmCommand::HelmChartSpy>();
    }
    std::string read(const std::string& name) const {
        return support::TemporaryFolder::read(folder_.path() / name);
    }

    support::TemporaryFolder folder_{"helm-run"};
    support::ScopedSettings settings_;
    service::Registry registry_{allRows()};
};

TEST_F(HelmCommandRunTest, ChartNameVersionsAndARunOverAnEarlierChart) {
    auto output = (folder_.path() / "chart").string();
    folder_.write("chart/templates/kept.yaml", "mine");
    folder_.write("chart/values.yaml", "old");
    auto helm = command({{"output", output},
                         {"chart.appVersion", "2.0-SNAPSHOT"},
                         {"chart.dropSnapshot", "false"}});
    descriptor::Manifest::Alveolus one;
    one.setName("solo");
    helm->doExport({one});
    EXPECT_EQ(read("chart/Chart.yaml"), "apiVersion: v2\ntype: application\nname: solo\n"
                                        "description: \"-\"\nversion: \"1.0.0\"\n"
                                        "appVersion: \"2.0-SNAPSHOT\"\n");
    EXPECT_EQ(read("chart/values.yaml"), "\n");
    EXPECT_EQ(read("chart/templates/kept.yaml"), "mine");

    helm->doExport({one, one});
    EXPECT_NE(read("chart/Chart.yaml").find("\nname: alveolus\n"), std::string::npos);
}

TEST_F(HelmCommandRunTest, TheSpyRecordsOnlyDuringTheRunAndNoChartFollowsAFailedVisit) {
    folder_.write("rec/kelpforge/manifest.json",
                  R"({"alveoli": [{"name": "shop", "descriptors": [)"
                  R"({"name": "web.yaml", "interpolate": true}, {"name": "gone.yaml"}]}]})");
    folder_.write("rec/kelpforge/kubernetes/web.yaml", "a: {{x:-1}}");
    auto output = folder_.path() / "chart";
    auto helm = command({{"manifest", (folder_.path() / "rec/kelpforge/manifest.json").string()},
                         {"output", output.string()}});
    auto result = helm->execute();
    EXPECT_THROW(result.get(), std::exception);
    EXPECT_FALSE(spy()->isActive());
    EXPECT_FALSE(std::filesystem::exists(output));

    folder_.write("rec/kelpforge/kubernetes/gone.yaml", "b: 2");
    auto again = registry_.create<HelmCommand>();
    again->execute().get();
    EXPECT_FALSE(spy()->isActive());
    EXPECT_EQ(read("chart/values.yaml"), "x: \"1\"\n");
    EXPECT_EQ(read("chart/templates/shop.web.yaml"), "a: {{ .Values.x }}");
    EXPECT_EQ(read("chart/templates/shop.gone.yaml"), "b: 2");
}

// A Secret's data made by a function of a placeholder: neither the value nor its encoding
// becomes a default of the chart, and no name carries it.
TEST_F(HelmCommandRunTest, AValueNestedInASecretsFunctionPlaceholderStaysOutOfTheValues) {
    settings_.set("db.token", "t0ken-canary");
    folder_.write("rec/kelpforge/manifest.json",
                  R"({"alveoli": [{"name": "shop", "descriptors": [)"
                  R"({"name": "secret.yaml", "interpolate": true}]}]})");
    folder_.write("rec/kelpforge/kubernetes/secret.yaml",
                  "kind: Secret\ndata:\n  t: '{{kelpforge-base64:{{db.token}}}}'\n");
    auto helm = command({{"manifest", (folder_.path() / "rec/kelpforge/manifest.json").string()},
                         {"output", (folder_.path() / "chart").string()}});
    helm->execute().get();
    const std::string values = read("chart/values.yaml");
    for (const char* shown : {"t0ken-canary", "dDBrZW4tY2FuYXJ5"}) {
        EXPECT_EQ(values.find(shown), std::string::npos) << values;
    }
}

} // namespace
} // namespace kelpforge::core::command::impl
