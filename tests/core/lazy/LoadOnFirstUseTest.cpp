/*
 * Runs the built tool as a separate process and reads from the dynamic loader's report which
 * libraries it opened. Commands that need no network must leave libcurl, the crypto libraries and
 * libzip closed, while a TLS request, a zip archive and a script using math must each open the one
 * they need. The tests also check the result of the run, because a library that is missing from
 * the report proves little if the command failed early.
 */
#include "ApiServer.hpp"
#include "Echo.hpp"
#include "core/util/Base64.hpp"
#include "support/ProgramRunner.hpp"
#include "support/TlsFixtures.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kelpforge::core::lazy {
namespace {

namespace fs = std::filesystem;
using support::TlsFixtures;
using testsupport::apiserver::ApiServer;
using testsupport::apiserver::echoing;

struct ToolRun {
    int status;
    std::string out;
    std::string err; // with the dynamic loader's report of every library it opens
};

// Runs the built tool with the loader reporting the libraries it opens (LD_DEBUG=libs).
class LoadOnFirstUseTest : public testing::Test {
protected:
    ToolRun run(const std::string& arguments) {
        support::ProgramRun run = runner_.run(arguments, "LD_DEBUG=libs");
        return {run.status, std::move(run.out), std::move(run.err)};
    }

    // Matches the beginning of the library's file name in the loader's "find library=" lines, so
    // the version suffix does not matter. A short name needs its dot, as in "libm.", or other
    // libraries starting with the same letters would match.
    static bool opened(const ToolRun& run, const std::string& library) {
        return run.err.find("find library=" + library) != std::string::npos;
    }

    // Declared before home_, which is initialised from it.
    support::ProgramRunner runner_{"lazy"};
    fs::path home_ = runner_.home();
};

// The label ends up in the test's name, so it must be a valid identifier part; the arguments are
// passed to the tool as written.
struct LocalRun {
    const char* label;
    const char* arguments;
};

class CommandWithoutNetworkTest : public LoadOnFirstUseTest,
                                  public testing::WithParamInterface<LocalRun> {
protected:
    void SetUp() override {
        LoadOnFirstUseTest::SetUp();
        fs::create_directories(home_ / "kelpforge/kubernetes");
        // The smallest input that Process and Lint can work on: one alveolus with one descriptor,
        // found under kelpforge/kubernetes.
        std::ofstream(home_ / "kelpforge/manifest.json")
            << R"({"alveoli": [{"name": "a", "descriptors": [{"name": "config.yaml"}]}]})";
        std::ofstream(home_ / "kelpforge/kubernetes/config.yaml")
            << "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: config\ndata:\n  a: b\n";
    }
};

// process and lint build a cluster client (its HTTP client included) and never send: libcurl
// stays closed until a first request.
TEST_P(CommandWithoutNetworkTest, OpensNoNetworkCryptoZipOrMathLibrary) {
    ToolRun r = run(GetParam().arguments);
    // A zero status is expected even of the unknown command.
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* library : {"libcurl", "libssl", "libcrypto", "libzip"}) {
        EXPECT_FALSE(opened(r, library))
            << library << " opened by '" << GetParam().arguments << "'";
    }
    // A shared libstdc++ depends on libm and brings it in at start-up, so its absence can be
    // required only when this constant is set.
    if (KELPFORGE_STATIC_RUNTIME) {
        EXPECT_FALSE(opened(r, "libm.")) << "libm opened by '" << GetParam().arguments << "'";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandWithoutNetworkTest,
    testing::Values(LocalRun{"Help", "help"}, LocalRun{"HelpOfOneCommand", "help --command http"},
                    LocalRun{"UnknownCommand", "nosuchcommand"}, LocalRun{"Version", "version"},
                    LocalRun{"Process",
                             "process --kubeconfig explicit --manifest kelpforge/manifest.json"},
                    LocalRun{"Lint", "lint --manifest kelpforge/manifest.json --failLevel OFF"}),
    [](const testing::TestParamInfo<LocalRun>& info) { return std::string(info.param.label); });

// TLS with a client certificate: the key is read (libcrypto), handed to libcurl as PEM, and the
// exchange runs, every call going through the functions opened on first use.
TEST_F(LoadOnFirstUseTest, ClusterRequestOverTlsWithAClientKey) {
    const auto& f = TlsFixtures::get();
    ApiServer::Options options = echoing();
    options.tls =
        ApiServer::Tls{f.path("server.pem"), f.path("server.key"), f.path("ca.pem"), true};
    ApiServer api(options);
    fs::path config = home_ / "kubeconfig.json";
    // Written after the server is up, because its address goes into the file. Certificates and key
    // are embedded as base64, so the tool needs no other file, and the server's ca.pem is the one
    // the client is told to accept.
    std::ofstream(config)
        << R"({"apiVersion": "v1", "kind": "Config", "current-context": "lab",)"
        << R"("clusters": [{"name": "lab", "cluster": {"server": ")" << api.baseUrl()
        << R"(", "certificate-authority-data": ")" << util::Base64::encode(f.read("ca.pem"))
        << R"("}}], "contexts": [{"name": "lab", "context": {"cluster": "lab", "user": "me"}}],)"
        << R"("users": [{"name": "me", "user": {"client-certificate-data": ")"
        << util::Base64::encode(f.read("client-rsa.pem")) << R"(", "client-key-data": ")"
        << util::Base64::encode(f.read("client-rsa-pkcs1.key")) << R"("}}]})";
    ToolRun r = run("http --kubeconfig '" + config.string() + "' --path /api");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // ASSERT, since the next line reads the first entry.
    ASSERT_EQ(api.journal().size(), 1u);
    // The subject is what the server saw in the handshake, which shows that the client certificate
    // was really presented.
    EXPECT_EQ(api.journal().at(0).clientSubject, "CN=kelpforge-rsa-client");
    EXPECT_TRUE(opened(r, "libcurl"));
    EXPECT_TRUE(opened(r, "libcrypto"));
}

// A zip archive of an old log file: libzip is opened by the archiving, not at start-up.
TEST_F(LoadOnFirstUseTest, LogArchiveInZip) {
    fs::create_directories(home_ / "app/logs");
    fs::path old = home_ / "app/logs/logs.2020-01-01.000.log";
    std::ofstream(old) << "an old line\n";
    // Set after writing, which would refresh the time. 400 days is far beyond the one day of P1D,
    // so the file is due for archiving.
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    const std::string prefix = "-Dio.tavoro.logging.jul.handler.LocalFileHandler.";
    // An unknown command is enough: the archiving comes from the log handler set up for the run,
    // not from a command's work.
    ToolRun r =
        run("nosuchcommand -D.handlers=file -Dapplication.base='" + (home_ / "app").string() +
            "' " + prefix + "archiveOlderThan=P1D " + prefix + "archiveFormat=zip");
    EXPECT_EQ(r.status, 0) << r.err;
    bool archived = false;
    for (const auto& entry : fs::directory_iterator(home_ / "app/logs/archives")) {
        archived = archived || entry.path().extension() == ".zip";
    }
    EXPECT_TRUE(archived);
    // The log is replaced by its archive, not copied into it.
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(opened(r, "libzip"));
}

// The script engine is part of the program; the math it does reaches libm, opened then.
TEST_F(LoadOnFirstUseTest, ScriptMathOpensLibm) {
    fs::create_directories(home_ / "kelpforge/kubernetes");
    std::ofstream(home_ / "kelpforge/manifest.json")
        << R"({"alveoli": [{"name": "a", "interpolateDescriptors": true,)"
        << R"("descriptors": [{"name": "config.yaml"}]}]})";
    // The script gives 4 + 8 + 0 = 12, and interpolateDescriptors in the manifest is what has it
    // evaluated. The output must hold "12" as a string, without a fraction.
    std::ofstream(home_ / "kelpforge/kubernetes/config.yaml")
        << "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: config\ndata:\n  a: "
           "'{{jsr223:Math.sqrt(16) + Math.pow(2, 3) + Math.floor(Math.sin(0))}}'\n";
    ToolRun r = run("process --kubeconfig explicit --manifest kelpforge/manifest.json");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"a\":\"12\""), std::string::npos) << r.out;
    if (KELPFORGE_STATIC_RUNTIME) {
        EXPECT_TRUE(opened(r, "libm."));
    }
}

} // namespace
} // namespace kelpforge::core::lazy
