#include "support/ProgramRunner.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace kelpforge::e2e {
namespace {

using RunResult = support::ProgramRun;

// Runs the built tool with a private home folder, capturing both streams.
class LauncherTest : public testing::Test {
protected:
    RunResult run(const std::string& arguments, const std::string& environment = "") {
        return runner_.run(arguments, environment);
    }
    void write(const std::string& name, const std::string& text) { runner_.write(name, text); }
    static std::string read(const std::filesystem::path& file) {
        return support::TemporaryFolder::read(file);
    }

    support::ProgramRunner runner_{testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(LauncherTest, NoArgumentRunsHelp) {
    RunResult r = run("");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("help"), std::string::npos);
}

TEST_F(LauncherTest, UnknownCommandFallsBackToHelp) {
    RunResult r = run("nosuchcommand --a b");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("No command found for args: [nosuchcommand, --a, ***]"),
              std::string::npos);
    EXPECT_FALSE(r.out.empty());
}

TEST_F(LauncherTest, FallbackWarningMasksSecrets) {
    RunResult r = run("nosuchcommand --kube-token s3cr3t");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("[nosuchcommand, --kube-token, ***]"), std::string::npos);
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
}

TEST_F(LauncherTest, FallbackWarningShowsNamesButNoValueAndNoLineBreak) {
    RunResult r = run("nosuchcommand --kelpforge.kube.kubeconfig 'apiVersion: v1\nusers:\n- "
                      "user:\n    token: s3cr3t' --headers 'Authorization: Bearer s3cr3t' "
                      "\"$(printf -- '--x\\nFORGED')\" y");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("No command found for args: [nosuchcommand, --kelpforge.kube.kubeconfig, "
                         "***, --headers, ***, --x\\nFORGED, ***]\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(r.err.find("\nFORGED"), std::string::npos);
}

TEST_F(LauncherTest, ParityErrorMasksTheValueAfterAMissingOne) {
    RunResult r = run("nosuchcommand --path --kelpforge.kube.token s3cr3t");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("got:\nnosuchcommand --path --kelpforge.kube.token ***\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
}

TEST_F(LauncherTest, BytesThatAreNotUtf8ReachTheConsoleAsReplacementCharacters) {
    RunResult r = run("\"$(printf 'caf\\351')\"");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("No command found for args: [caf\xEF\xBF\xBD]"), std::string::npos)
        << r.err;
}

TEST_F(LauncherTest, ParityErrorExitsOneBeforeLookup) {
    RunResult r = run("nosuchcommand --a");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Invalid argument parity"), std::string::npos);
    EXPECT_EQ(r.err.find("No command found"), std::string::npos);
}

TEST_F(LauncherTest, ConfigFileErrors) {
    RunResult missing = run("help --config-file nothere.properties");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("nothere.properties"), std::string::npos);
    RunResult last = run("help --config-file");
    EXPECT_EQ(last.status, 1);
    RunResult lone = run("--config-file");
    EXPECT_EQ(lone.status, 0);
    EXPECT_NE(lone.err.find("No command found for args: [--config-file]"), std::string::npos);
}

TEST_F(LauncherTest, ConfigFileBeforeCommandIsLoaded) {
    write("x.properties", "kelpforge.help.args=false\n");
    EXPECT_EQ(run("--config-file x.properties help").status, 0);
    EXPECT_EQ(run("--config-file x.properties").status, 0);
}

TEST_F(LauncherTest, RcFileLevelReplacesDefaultsAndDArguments) {
    // The rc file turns the launcher's own logger off; a -D for the same key loses to it.
    write(".kelpforgerc", "io.tavoro.kelpforge.level=OFF\n");
    RunResult r = run("-Dio.tavoro.kelpforge.level=INFO nosuchcommand");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("No command found"), std::string::npos);
}

TEST_F(LauncherTest, BadRcFileStopsTheRun) {
    write(".kelpforgerc", "k=\xE9\n");
    RunResult r = run("help");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(".kelpforgerc"), std::string::npos);
}

TEST_F(LauncherTest, ArgoCdParameters) {
    EXPECT_EQ(run("help", "ARGOCD_APP_PARAMETERS=").status, 1);
    EXPECT_EQ(run("help", "ARGOCD_APP_PARAMETERS=null").status, 0);
    EXPECT_EQ(
        run("help",
            "ARGOCD_APP_PARAMETERS='[{\"name\":\"kelpforge.help.args\",\"string\":\"false\"}]'")
            .status,
        0);
    RunResult duplicate = run("help", "ARGOCD_APP_PARAMETERS='[{\"name\":\"a\",\"string\":\"1\"},{"
                                      "\"name\":\"a\",\"string\":\"2\"}]'");
    EXPECT_EQ(duplicate.status, 1);
    EXPECT_NE(duplicate.err.find("Duplicate key a (attempted merging values *** and ***)"),
              std::string::npos);
}

TEST_F(LauncherTest, DArgumentWithoutEqualsStaysAnArgument) {
    RunResult r = run("-Dnothing");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("No command found for args: [-Dnothing]"), std::string::npos);
}

TEST_F(LauncherTest, UnclearBooleanWarnsOnceAndTheCommandStillRuns) {
    // A boolean that is not a boolean word only warns; the command still runs.
    RunResult r = run("help --args maybe");
    EXPECT_EQ(r.status, 0);
    size_t first = r.err.find("kelpforge.help.args");
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("kelpforge.help.args", first + 1), std::string::npos) << r.err;
}

bool someoneListensOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return listening;
}

// A new user's first apply, without kubeconfig or connection options: one cause stops every
// object, and standard error says so in a few lines a person reads, naming the address tried.
TEST_F(LauncherTest, UnreachableDefaultServerIsToldOnceForAThousandObjects) {
    if (someoneListensOn(8080)) {
        GTEST_SKIP() << "something listens on the default address localhost:8080";
    }
    std::string descriptors;
    for (int i = 0; i < 1000; ++i) {
        descriptors += "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c" +
                       std::to_string(i) + "\ndata:\n  a: b\n";
    }
    write("bundle/kelpforge/kubernetes/many.yaml", descriptors);
    write("bundle/kelpforge/manifest.json",
          R"({"alveoli":[{"name":"many","descriptors":[{"name":"many.yaml"}]}]})");
    RunResult r = run("apply --from bundle --alveolus many");
    EXPECT_EQ(r.status, 1) << r.err;
    size_t lines = 0;
    for (char c : r.err) {
        lines += c == '\n' ? 1 : 0;
    }
    EXPECT_LE(lines, 5U) << r.err.substr(0, 4000);
    EXPECT_EQ(r.err.find("::"), std::string::npos) << r.err.substr(0, 4000);
    for (const char* part :
         {"no kubeconfig at ", "http://localhost:8080", "stopped 1000 objects", "c0"}) {
        EXPECT_NE(r.err.find(part), std::string::npos) << part << " in\n" << r.err;
    }
}

// A loopback port whose connections the kernel completes and nobody ever reads or answers.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "can't listen: " << std::strerror(errno);
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    int port() const { return port_; }
    // True once a client connected (its connection waits in the backlog).
    bool connected(std::chrono::milliseconds within) {
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(within.count())) == 1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The built tool started in the background, so that a test can signal it.
class SignalledRunTest : public LauncherTest {
protected:
    pid_t start(const std::vector<std::string>& arguments) {
        std::vector<std::string> environment{"HOME=" + runner_.home().string()};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "HOME=", 5) != 0 &&
                std::strncmp(*entry, "ARGOCD_APP_PARAMETERS=", 22) != 0) {
                environment.emplace_back(*entry);
            }
        }
        std::vector<std::string> argv{KELPFORGE_BINARY};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (runner_.home() / "out.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (runner_.home() / "err.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        int failed = posix_spawn(&pid, KELPFORGE_BINARY, &actions, nullptr, pointers(argv).data(),
                                 pointers(environment).data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(failed, 0);
        return pid;
    }

    // The raw wait status; kills the process and fails when it does not end in time.
    static int finish(pid_t pid) {
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the run did not end";
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status;
    }

    std::string err() const { return read(runner_.home() / "err.txt"); }

private:
    static std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> out;
        for (auto& text : texts) {
            out.push_back(text.data());
        }
        out.push_back(nullptr);
        return out;
    }
};

struct SignalCase {
    const char* name;
    int signal;
    int status;
};

class StopSignalTest : public SignalledRunTest, public testing::WithParamInterface<SignalCase> {};

// A stopped run must not look successful to "kelpforge ... && next".
TEST_P(StopSignalTest, EndsTheWaitWithTheShellsStatusForTheSignal) {
    SilentServer server;
    pid_t pid =
        start({"http", "--path", "http://127.0.0.1:" + std::to_string(server.port()) + "/x"});
    ASSERT_TRUE(server.connected(std::chrono::seconds(10))) << err();
    ::kill(pid, GetParam().signal);
    int status = finish(pid);
    ASSERT_TRUE(WIFEXITED(status)) << err();
    EXPECT_EQ(WEXITSTATUS(status), GetParam().status) << err();
    EXPECT_NE(err().find("[WARNING][io.tavoro.kelpforge.core.KelpForge] Execution interrupted\n"),
              std::string::npos)
        << err();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         testing::Values(SignalCase{"Interrupt", SIGINT, 130},
                                         SignalCase{"Terminate", SIGTERM, 143}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignalledRunTest, SecondSignalEndsTheProcessAtOnce) {
    SilentServer server;
    pid_t pid =
        start({"http", "--path", "http://127.0.0.1:" + std::to_string(server.port()) + "/x"});
    ASSERT_TRUE(server.connected(std::chrono::seconds(10))) << err();
    // Whichever arrives second meets the default action, even when both are pending at once.
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGINT);
    int status = finish(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << ": " << err();
    EXPECT_TRUE(WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM) << WTERMSIG(status);
}

} // namespace
} // namespace kelpforge::e2e
