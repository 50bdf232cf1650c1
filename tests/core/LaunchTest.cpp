/*
 * Launches small probe commands through KelpForge::launch and checks which error, if any, leaves
 * it. Each test builds its own launcher and passes it table(), so the arguments alone decide which
 * command runs and how it ends. The cases cover failed futures, direct throws, an option that
 * cannot be converted, and a service that fails while closing. Errors are compared by message and
 * type name, and twice by the full report text.
 */
#include "core/KelpForge.hpp"
#include "core/command/Executable.hpp"
#include "core/command/impl/HelpCommand.hpp"
#include "core/service/Registry.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core {
namespace {

using lang::Future;
using lang::Unit;

// A command whose outcome is chosen by its --mode option.
class ProbeCommand : public command::Executable {
public:
    // Static because the tests never hold the command instance. It is shared by the whole test
    // process, so a test that reads it must set it to 0 first.
    static inline int executed = 0;
    static const configuration::OptionTable<ProbeCommand>& options() {
        static const configuration::OptionTable<ProbeCommand> table{
            "io.tavoro.Probe",
            {configuration::option(&ProbeCommand::mode_, "mode", "kelpforge.probe.mode", "ok",
                                   "Outcome."),
             configuration::option(&ProbeCommand::count_, "count", "kelpforge.probe.count", "1",
                                   "A number.")}};
        return table;
    }
    static constexpr std::string_view kName = "probe";
    std::string name() const override { return std::string(kName); }
    static constexpr std::string_view kDescription = "Probe.";
    std::string description() const override { return std::string(kDescription); }
    Future<Unit> execute() override {
        // Counted before the outcome is chosen, so failing runs count too.
        ++executed;
        if (mode_ == "arg") {
            return Future<Unit>::failed(util::InvalidArgumentError("bad input given"));
        }
        if (mode_ == "io") {
            return Future<Unit>::failed(util::IoError("disk gone"));
        }
        // Leaves execute() as an exception rather than a failed future; the thrownByExecute case
        // expects launch to report it just the same.
        if (mode_ == "throw") {
            throw util::InvalidStateError("thrown at once");
        }
        // Reached by the default "ok" and by each mode not tested above.
        return Future<Unit>::completed({});
    }

private:
    std::string mode_;
    // Never read by execute(). Its integer type is the point: "--count many" cannot be converted,
    // which the matchedButNotCreatable case relies on.
    int32_t count_ = 0;
};

// A shared service whose disposal fails.
class FailingCloser {
public:
    void close() { throw util::InvalidStateError("close failed"); }
};

// A command that uses the failing service, then fails itself.
class ClosingProbeCommand : public command::Executable {
public:
    explicit ClosingProbeCommand(service::Registry& registry) : registry_(registry) {}
    static constexpr std::string_view kName = "closing";
    std::string name() const override { return std::string(kName); }
    static constexpr std::string_view kDescription = "Fails, and so does the closing.";
    std::string description() const override { return std::string(kDescription); }
    Future<Unit> execute() override {
        // Requests the service before failing, so that its close() error arises while the run's
        // own error is already on its way out.
        registry_.get<FailingCloser>();
        return Future<Unit>::failed(util::InvalidArgumentError("run failed"));
    }

private:
    service::Registry& registry_;
};

// The registrations the launches here choose from. HelpCommand is the program's own command,
// needed by the "help" launch below.
std::vector<service::Registration> table() {
    return {service::registration::command<ProbeCommand>("io.tavoro.Probe"),
            service::registration::command<ClosingProbeCommand>("io.tavoro.ClosingProbe"),
            service::registration::shared<FailingCloser>("io.tavoro.FailingCloser"),
            service::registration::command<command::impl::HelpCommand>(
                command::impl::HelpCommand::kClassName)};
}

struct LaunchCase {
    // Becomes the suffix of the test name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    std::vector<std::string> arguments;
    std::string expectedError; // empty: launch returns normally
    std::string expectedType;
};

class LaunchOutcomeTest : public testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchOutcomeTest, TurnsOutcomesIntoErrors) {
    const auto& c = GetParam();
    KelpForge launcher;
    try {
        launcher.launch(c.arguments, table());
        // Reports a launch that returned although an error was expected. EXPECT_TRUE does not
        // throw, so the handler below sees only errors from launch; in a success case such an
        // error fails against the empty texts.
        EXPECT_TRUE(c.expectedError.empty()) << "expected " << c.expectedError;
    } catch (...) {
        auto error = std::current_exception();
        EXPECT_EQ(util::errors::message(error), c.expectedError);
        EXPECT_EQ(util::errors::typeName(error), c.expectedType);
    }
}

// The two failed-future cases differ on purpose: an InvalidArgumentError leaves launch as it is,
// while an IoError is wrapped in an InvalidStateError whose message puts the original type name in
// front, "IoError: disk gone".
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchOutcomeTest,
    testing::Values(LaunchCase{"success", {"probe"}, "", ""},
                    LaunchCase{"unknownCommandFallsBack", {"nothing", "--a", "b"}, "", ""},
                    LaunchCase{"ownErrorUnchanged",
                               {"probe", "--mode", "arg"},
                               "bad input given",
                               "InvalidArgumentError"},
                    LaunchCase{"ioFailureWrapped",
                               {"probe", "--mode", "io"},
                               "IoError: disk gone",
                               "InvalidStateError"},
                    LaunchCase{"thrownByExecute",
                               {"probe", "--mode", "throw"},
                               "thrown at once",
                               "InvalidStateError"},
                    LaunchCase{"matchedButNotCreatable",
                               {"probe", "--count", "many"},
                               "Invalid integer value 'many' for key 'kelpforge.probe.count'",
                               "InvalidArgumentError"}),
    [](const auto& info) { return info.param.name; });

TEST(LaunchTest, WrappedFailureKeepsItsCause) {
    KelpForge launcher;
    try {
        launcher.launch({"probe", "--mode", "io"}, table());
        // FAIL() returns from the test instead of throwing, so the handler cannot swallow it.
        FAIL();
    } catch (const util::InvalidStateError& e) {
        EXPECT_EQ(util::errors::typeName(e.cause()), "IoError");
        // The cause's text is in the wrapper's already.
        EXPECT_EQ(util::errors::report(std::current_exception()),
                  "InvalidStateError: IoError: disk gone\n");
    }
}

// Two errors arise in one launch: the command's and the one from close(). The command's must be
// the one thrown, with the other attached as suppressed, so that the failed closing does not hide
// why the run failed.
TEST(LaunchTest, CloseErrorRidesAlongWithTheLeavingError) {
    KelpForge launcher;
    try {
        launcher.launch({"closing"}, table());
        FAIL();
    } catch (const util::InvalidArgumentError& e) {
        // ASSERT rather than EXPECT, because the next line indexes the list and must not run when
        // it is empty.
        ASSERT_EQ(e.suppressed().size(), 1u);
        EXPECT_EQ(util::errors::message(e.suppressed()[0]), "close failed");
        EXPECT_EQ(util::errors::report(std::current_exception()),
                  "InvalidArgumentError: run failed\n"
                  "suppressed: InvalidStateError: close failed\n");
    }
}

TEST(LaunchTest, OnlyTheMatchingCommandRuns) {
    // Earlier tests in the same process may have run the probe; without this reset the result
    // would depend on test order.
    ProbeCommand::executed = 0;
    KelpForge launcher;
    launcher.launch({"help"}, table());
    EXPECT_EQ(ProbeCommand::executed, 0);
}

} // namespace
} // namespace kelpforge::core
