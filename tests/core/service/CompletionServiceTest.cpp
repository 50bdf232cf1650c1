/*
 * Checks the completion model that CompletionService builds from a registration table: which
 * commands it lists, which options each one offers, and which completer it uses. The fixture
 * commands and config holders are rows of table(), and started() puts those rows in a running
 * Registry. The tests then ask the registry for the service, which builds the model on that first
 * request. Row order matters throughout, because the expected command and option lists follow it.
 * A broken row, such as a repeated name or an unreadable option value, must surface as an
 * exception from that same request.
 */
#include "core/service/CompletionService.hpp"
#include "core/configuration/ConfigHolder.hpp"
#include "core/configuration/ConfigSource.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace kelpforge::core::service {
namespace {

using configuration::option;
using configuration::OptionTable;
using lang::Future;
using lang::Unit;

// Incremented by the constructors of KubeHolder and HttpHolder, so a test can prove that their
// options were listed without an instance being made. It is shared by the whole process, so a test
// that reads it must reset it first.
std::atomic<int> holdersCreated{0};

struct Apply : command::CompletingExecutable {
    std::string alveolus;
    int32_t retries = 0;
    // The key repeats the command name, and the model drops that part: kelpforge.apply.alveolus is
    // offered as --alveolus. The holders' keys do not start with a listed command's name and stay
    // whole, as in --kelpforge.kube.api.
    static const OptionTable<Apply>& options() {
        static const OptionTable<Apply> table{
            "test.Apply",
            {option(&Apply::alveolus, "alveolus", "kelpforge.apply.alveolus", "<unset>",
                    "Alveolus to apply."),
             option(&Apply::retries, "retries", "kelpforge.apply.retries", "0", "Retries.")}};
        return table;
    }
    static constexpr std::string_view kName = "apply";
    static constexpr std::string_view kDescription = "Apply.";
    std::string name() const override { return std::string(kName); }
    std::string description() const override { return std::string(kDescription); }
    Future<Unit> execute() override { return Future<Unit>::completed({}); }
    // Echoes the option name, so a test can tell that this command answered and that the name
    // reached it unchanged.
    std::vector<std::string> complete(const std::map<std::string, std::string>&,
                                      const std::string& optionName) override {
        return {"for " + optionName};
    }
};

// One of the commands that take no shared option; its dashed name keeps its long key whole.
struct AddAlveolus : command::Executable {
    std::string alveolus;
    static const OptionTable<AddAlveolus>& options() {
        static const OptionTable<AddAlveolus> table{
            "test.AddAlveolus",
            {option(&AddAlveolus::alveolus, "alveolus", "kelpforge.add-alveolus.alveolus", "web",
                    "Name of the alveolus.")}};
        return table;
    }
    static constexpr std::string_view kName = "add-alveolus";
    static constexpr std::string_view kDescription = "Add an alveolus.";
    std::string name() const override { return std::string(kName); }
    std::string description() const override { return std::string(kDescription); }
    Future<Unit> execute() override { return Future<Unit>::completed({}); }
};

// Has no option table, so what the model lists for it comes from the shared holders alone. It is
// also no CompletingExecutable, which makes it the case for a command with no proposals of its
// own.
struct Secret : command::Executable {
    static constexpr std::string_view kName = "secret";
    static constexpr std::string_view kDescription = "Hidden.";
    static constexpr bool kHidden = true;
    bool hidden() const override { return kHidden; }
    std::string name() const override { return std::string(kName); }
    std::string description() const override { return std::string(kDescription); }
    Future<Unit> execute() override { return Future<Unit>::completed({}); }
};

// Answers to the same name as Apply.
struct ApplyAgain : Secret {
    // Hides the name declared in Secret, while the description and the hidden flag stay inherited.
    // The override of name() is needed too, since the inherited one returns Secret's constant.
    static constexpr std::string_view kName = "apply";
    std::string name() const override { return std::string(kName); }
};

struct KubeHolder : configuration::ConfigHolder {
    std::string api;
    std::string kubeconfig;
    KubeHolder() { ++holdersCreated; }
    static const OptionTable<KubeHolder>& options() {
        static const OptionTable<KubeHolder> table{
            "test.KubeHolder",
            {option(&KubeHolder::api, "api", "kelpforge.kube.api", "http://localhost:8080",
                    "The API server."),
             option(&KubeHolder::kubeconfig, "kubeconfig", "kubeconfig", "auto",
                    "The kubeconfig.")}};
        return table;
    }
};

struct HttpHolder : configuration::ConfigHolder {
    int32_t threads = 0;
    HttpHolder() { ++holdersCreated; }
    static const OptionTable<HttpHolder>& options() {
        static const OptionTable<HttpHolder> table{
            "test.HttpHolder",
            {option(&HttpHolder::threads, "threads", "kelpforge.httpclient.threads", "4",
                    "Worker threads.")}};
        return table;
    }
};

// Commands and holders are interleaved on purpose: the model must split them into two lists and
// still keep the row order inside each. Moving a row changes the expected lists in the tests
// below.
std::vector<Registration> table() {
    using namespace registration;
    return {shared<CompletionService>(CompletionService::kClassName),
            command<Apply>("test.Apply"),
            shared<KubeHolder, configuration::ConfigHolder>("test.KubeHolder"),
            command<AddAlveolus>("test.AddAlveolus"),
            shared<HttpHolder, configuration::ConfigHolder>("test.HttpHolder"),
            command<Secret>("test.Secret")};
}

// The properties are written after start(), once the command line source can be found in the
// registry's configuration, and before the caller first asks for a service. Values set later than
// that request would miss the commands the model has already created.
std::unique_ptr<Registry> started(std::vector<Registration> rows,
                                  const std::map<std::string, std::string>& properties = {}) {
    auto registry = std::make_unique<Registry>(std::move(rows));
    registry->start();
    auto* commandLine = registry->config().find<configuration::ConfigurableConfigSource>();
    for (const auto& [key, value] : properties) {
        commandLine->properties()[key] = value;
    }
    return registry;
}

std::vector<std::string> names(const std::vector<ParameterExtractor::Parameter>& parameters) {
    std::vector<std::string> out;
    for (const auto& parameter : parameters) {
        out.push_back(parameter.name);
    }
    return out;
}

TEST(CompletionServiceTest, ModelHoldsEveryCommandInTableOrderWithoutCreatingHolders) {
    holdersCreated = 0;
    auto registry = started(table());
    auto service = registry->get<CompletionService>();
    // The hidden command is listed as well, so leaving it out of what a user sees is not the
    // model's job.
    EXPECT_EQ(service->getCommands().names(),
              (std::vector<std::string>{"apply", "add-alveolus", "secret"}));
    EXPECT_EQ(names(service->getShared()),
              (std::vector<std::string>{"--kelpforge.kube.api", "--kubeconfig",
                                        "--kelpforge.httpclient.threads"}));
    EXPECT_EQ(holdersCreated.load(), 0);
    // An unknown name gives a null pointer, not an exception, and the lookup is case-sensitive:
    // "Apply" does not find "apply".
    EXPECT_EQ(service->getCommands().find("nosuch"), nullptr);
    EXPECT_EQ(service->getCommands().find("Apply"), nullptr);
    EXPECT_EQ(registry->get<CompletionService>(), service) << "one model per run";
}

TEST(CompletionServiceTest, SharedOptionsComeFirstExceptForTheCommandsWithoutThem) {
    auto registry = started(table());
    // The reference outlives the temporary pointer returned by get() because the registry keeps
    // its shared service; it is valid only as long as the registry is.
    const auto& commands = registry->get<CompletionService>()->getCommands();
    EXPECT_EQ(
        names(commands.find("apply")->get()),
        (std::vector<std::string>{"--kelpforge.kube.api", "--kubeconfig",
                                  "--kelpforge.httpclient.threads", "--alveolus", "--retries"}));
    EXPECT_EQ(names(commands.find("add-alveolus")->get()),
              (std::vector<std::string>{"--alveolus"}));
    // Three is the number of shared options: api and kubeconfig from KubeHolder plus threads from
    // HttpHolder.
    EXPECT_EQ(commands.find("secret")->get().size(), 3u);
    // Copied, because front() refers into a sequence that is gone at the end of the statement.
    const auto own = commands.find("add-alveolus")->get().front();
    EXPECT_EQ(own.defaultValue, "web");
    // The first letter is lowered for display: the table says "Name of the alveolus."
    EXPECT_EQ(own.description, "name of the alveolus.");
}

TEST(CompletionServiceTest, EachCallHandsOutAFreshSequence) {
    auto registry = started(table());
    const auto* apply = registry->get<CompletionService>()->getCommands().find("apply");
    auto first = apply->get();
    // Emptying the caller's copy must leave the model alone: the next call still yields 5
    // parameters, 3 shared and 2 of the command's own.
    first.clear();
    EXPECT_EQ(apply->get().size(), 5u);
}

TEST(CompletionServiceTest, CompleterIsTheCommandItselfOrOneThatProposesNothing) {
    auto registry = started(table());
    const auto& commands = registry->get<CompletionService>()->getCommands();
    const auto* apply = commands.find("apply");
    // Compares addresses: the completer must be the one the command instance itself hands out, not
    // an equal copy.
    EXPECT_EQ(apply->completer, &apply->executable->completer());
    EXPECT_EQ(apply->completer->complete({}, "alveolus"),
              (std::vector<std::string>{"for alveolus"}));
    EXPECT_TRUE(commands.find("secret")->completer->complete({}, "anything").empty());
}

TEST(CompletionServiceTest, DuplicateCommandNameFailsTheModelNamingIt) {
    auto rows = table();
    // Appended last, so the message names test.Apply as the first holder of the name and
    // test.ApplyAgain as the second.
    rows.push_back(registration::command<ApplyAgain>("test.ApplyAgain"));
    auto registry = started(std::move(rows));
    try {
        registry->get<CompletionService>();
        FAIL() << "a duplicate name was accepted";
    } catch (const util::InvalidStateError& e) {
        EXPECT_STREQ(e.what(), "Duplicate command name 'apply': test.Apply and test.ApplyAgain");
    }
}

TEST(CompletionServiceTest, CommandThatCannotBeCreatedFailsTheModel) {
    // The text "many" cannot become the int32_t behind retries. The error comes out of the request
    // for the service, which shows that building the model also creates the commands and binds
    // their options.
    auto registry = started(table(), {{"kelpforge.apply.retries", "many"}});
    EXPECT_THROW(registry->get<CompletionService>(), util::InvalidArgumentError);
}

} // namespace
} // namespace kelpforge::core::service
