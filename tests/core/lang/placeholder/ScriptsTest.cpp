/*
 * Resolves cluster and script placeholders through a real registry and the Substitutor its
 * producer makes, and checks the text, the errors and the log records that come out. A fake
 * cluster supplies the namespace and the kubeconfig entries, and script files are written to a
 * temporary folder that is the working directory during each test. Most tests go through
 * replace(), so a script's result takes the same path as any other placeholder value. A few call
 * the language guess, the engine search or execute() directly, and the last suites check only how
 * a host is read from a server address.
 */
#include "core/lang/placeholder/Scripts.hpp"

#include "core/configuration/ConfigSource.hpp"
#include "core/event/OnPlaceholder.hpp"
#include "core/lang/placeholder/PlaceholderFunctions.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLoggers.hpp"
#include "support/RecordingLogHandler.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelpforge::core::lang::placeholder {
namespace {
using service::Registry;
using namespace service::registration;

struct PlaceholderRecorder {
    std::vector<event::OnPlaceholder> seen;
    void onPlaceholder(const event::OnPlaceholder& e) { seen.push_back(e); }
};

// A cluster of two kubeconfig entries; the secret reads are never reached by scripts.
struct FakeCluster : ClusterPlaceholders {
    // Static because the registration below names only the type, and the tests never hold the
    // instance. The list outlives a single test, so SetUp assigns it afresh.
    static inline std::vector<Cluster> entries;
    std::string kubernetesNamespace() override { return "team-a"; }
    std::vector<Cluster> clusters() override { return entries; }
    Future<std::optional<std::string>> secretEntry(const std::string&, const std::string&,
                                                   const std::string&,
                                                   const std::string&) override {
        // ADD_FAILURE marks the test as failed but lets it go on, so a completed future still has
        // to be returned.
        ADD_FAILURE() << "a script reached the secret reads";
        return Future<std::optional<std::string>>::completed("c2VjcmV0");
    }
};

// Sets up a registry, an engine, a log recorder and a working directory for each test. The engine
// is already made while the fixture is constructed, before SetUp starts the registry; placeholders
// are resolved only after that.
class ClusterAndScriptPlaceholdersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The three entries serve different cases: a server with a port, a cluster name that
        // contains a dot, and a server whose blank makes it an invalid URI.
        FakeCluster::entries = {{"dev", "https://10.1.2.3:6443"},
                                {"lab.example", "https://api.lab.example"},
                                {"broken", "https://exa mple"}};
        registry.start();
        // Writes straight into the property map of the running configuration; the facade test
        // reads app.name back from inside a script.
        registry.config()
            .find<configuration::ConfigurableConfigSource>()
            ->properties()["app.name"] = "demo";
        logger->addHandler(handler);
        // The working directory belongs to the whole process, so the old one is kept for TearDown.
        // Scripts are named by bare file names such as version.js, which resolve against it.
        previous = std::filesystem::current_path();
        std::filesystem::current_path(folder.path());
    }
    // Leaves the temporary folder before the fixture's members, the folder among them, are
    // destroyed, and takes the handler off the logger so that later tests do not write to it.
    void TearDown() override {
        std::filesystem::current_path(previous);
        logger->removeHandler(handler);
        registry.close();
    }

    std::string replace(const std::string& text) { return engine->replace(text); }

    // The error a placeholder raises, with its type.
    template <class E>
    std::string failure(const std::string& text) {
        try {
            replace(text);
        } catch (const E& e) {
            // Only E is caught. An error of another type leaves this function and fails the test,
            // so the callers check the type as well as the message.
            return e.what();
        }
        // FAIL() would not compile here, as it returns without a value from a function that has to
        // return a string.
        ADD_FAILURE() << text << " did not fail as expected";
        return "";
    }

    void write(const std::string& name, const std::string& content) {
        // The unnamed stream is closed at the end of the statement, so the content is on disk
        // before a script reads it. Binary mode keeps the line ends as given.
        std::ofstream(folder.path() / name, std::ios::binary) << content;
    }

    support::TemporaryFolder folder;
    std::filesystem::path previous;
    // The order of these members matters: the producer refers to the registry and the engine comes
    // from the producer, and members are initialized in the order of their declaration.
    Registry registry{{observes(shared<PlaceholderRecorder>("test.Recorder"),
                                &PlaceholderRecorder::onPlaceholder),
                       shared<FakeCluster, ClusterPlaceholders>("test.Cluster")}};
    SubstitutorProducer producer{registry};
    std::shared_ptr<Substitutor> engine = producer.substitutor();
    // Fetched under the class name that the script code logs with, so the handler sees the records
    // of failing evaluations.
    std::shared_ptr<logging::TavoroLogger> logger =
        logging::TavoroLoggers::getLogger(SubstitutorProducer::Scripts::kClassName);
    std::shared_ptr<support::RecordingLogHandler> handler =
        std::make_shared<support::RecordingLogHandler>();
};

TEST_F(ClusterAndScriptPlaceholdersTest, NamespaceAndClusterHostsComeFromTheCluster) {
    EXPECT_EQ("team-a", replace("{{kelpforge-kubernetes-namespace}}"));
    // Only the host of the server address is returned; scheme and port are dropped.
    EXPECT_EQ("10.1.2.3", replace("{{kubeconfig.cluster.dev.ip}}"));
    // The cluster name may hold dots.
    EXPECT_EQ("api.lab.example", replace("{{kubeconfig.cluster.lab.example.ip}}"));
    // An unknown cluster is an error and does not turn into null, unlike an ordinary missing key.
    EXPECT_EQ("No cluster named 'prod' found",
              failure<util::InvalidArgumentError>("{{kubeconfig.cluster.prod.ip}}"));
    EXPECT_EQ("The server of the cluster 'broken' is wrong",
              failure<util::InvalidArgumentError>("{{kubeconfig.cluster.broken.ip}}"));
    // Too short to hold a cluster name between the prefix and ".ip": a configuration key.
    EXPECT_EQ("null", replace("{{kubeconfig.cluster.ip}}"));
}

TEST_F(ClusterAndScriptPlaceholdersTest, InlineScriptsAreJavaScriptUnlessMarked) {
    // Text that names no file is run as the script itself, and the value of its last expression
    // replaces the placeholder.
    EXPECT_EQ("3", replace("{{jsr223:1 + 2}}"));
    EXPECT_EQ("abc", replace("{{jsr223:['a', 'b', 'c'].join('')}}"));
    // A marker line anywhere (not only a comment) names the language.
    EXPECT_EQ("ok", replace("{{jsr223:var lang = 1;\n'ok' // kelpforge.language: ecmascript}}"));
    // A MIME type is as good as a short name in the marker, since engines are found by either.
    EXPECT_EQ("ok", replace("{{jsr223:// kelpforge.language: text/javascript\n'ok'}}"));
}

struct TextFormCase {
    std::string name;
    std::string script;
    std::string expected;
};

class ScriptResultTextTest : public ClusterAndScriptPlaceholdersTest,
                             public ::testing::WithParamInterface<TextFormCase> {};

TEST_P(ScriptResultTextTest, Writes) {
    EXPECT_EQ(GetParam().expected, replace("{{jsr223:" + GetParam().script + "}}"));
}

// undefined and null both count as no value, which gives the word null or else the default. In
// null:-fallback the script is only the part before the :-. The object literal stands in
// parentheses because a leading brace would start a block in JavaScript. Objects come out as
// compact JSON, and whole numbers lose their fraction, so 3.0 gives 3.
INSTANTIATE_TEST_SUITE_P(
    Results, ScriptResultTextTest,
    ::testing::Values(TextFormCase{"WholeNumber", "3.0", "3"},
                      TextFormCase{"Fraction", "1 / 4", "0.25"},
                      TextFormCase{"Boolean", "2 > 1", "true"},
                      TextFormCase{"UndefinedIsNoValue", "undefined", "null"},
                      TextFormCase{"NullTakesTheDefault", "null:-fallback", "fallback"},
                      TextFormCase{"ObjectAsJson", "({a: 1, b: [true, 'x']})",
                                   R"({"a":1,"b":[true,"x"]})"},
                      TextFormCase{"FunctionAsItsSource", "(function f() {})",
                                   "function f() { [ecmascript code] }"}),
    [](const ::testing::TestParamInfo<TextFormCase>& info) { return info.param.name; });

TEST_F(ClusterAndScriptPlaceholdersTest, FileScriptsTakeTheLanguageFromTheExtension) {
    // The file has two statements; the result is the value of the last one, '1.2'.
    write("version.js", "var parts = ['1', '2'];\nparts.join('.');\n");
    EXPECT_EQ("1.2", replace("{{jsr223:version.js}}"));
    write("version.ecmascript", "'e'");
    EXPECT_EQ("e", replace("{{jsr223:version.ecmascript}}"));
    write("version.py", "print(1)");
    // The extension alone decides, and the content is not looked at for a hint: without a matching
    // engine the script is refused, not tried as JavaScript.
    EXPECT_EQ("No engine matching lang: 'py', add a comment line with `kelpforge.language: <lang>` "
              "to refine the language or ensure your JSR223 implementation is in the classpath.",
              failure<util::InvalidStateError>("{{jsr223:version.py}}"));
    // A file name without a dot: the whole placeholder name is the language.
    write("script", "1");
    EXPECT_EQ("No engine matching lang: 'jsr223:script', add a comment line with "
              "`kelpforge.language: <lang>` to refine the language or ensure your JSR223 "
              "implementation is in the classpath.",
              failure<util::InvalidStateError>("{{jsr223:script}}"));
    // An inline script with a marker follows the same rule. The blanks around ruby are dropped
    // before the name goes into the message.
    EXPECT_EQ("No engine matching lang: 'ruby', add a comment line with `kelpforge.language: "
              "<lang>` to refine the language or ensure your JSR223 implementation is in the "
              "classpath.",
              failure<util::InvalidStateError>("{{jsr223:# kelpforge.language:  ruby \n1}}"));
}

TEST_F(ClusterAndScriptPlaceholdersTest, LanguageGuessTakesTheFirstMarkerLine) {
    // Without a marker the guess is js, which is why unmarked inline scripts run as JavaScript.
    EXPECT_EQ("js", SubstitutorProducer::Scripts::guessLang("1 + 1"));
    EXPECT_EQ("text/javascript",
              SubstitutorProducer::Scripts::guessLang(
                  "x;\n  // kelpforge.language:\ttext/javascript \r\n// kelpforge.language: b"));
    // A marker with nothing after it gives an empty language and not the js guess; the engine
    // search below finds nothing for an empty name.
    EXPECT_EQ("", SubstitutorProducer::Scripts::guessLang("kelpforge.language:"));
}

TEST_F(ClusterAndScriptPlaceholdersTest, EngineAnswersToExtensionNameAndMimeType) {
    auto engines = SubstitutorProducer::Scripts::engines();
    for (const char* language : {"js", "javascript", "ecmascript", "application/javascript",
                                 "application/ecmascript", "text/javascript"}) {
        EXPECT_NE(nullptr, SubstitutorProducer::Scripts::findEngine(engines, language)) << language;
    }
    // Names have to match as they are spelled, so JS followed by a blank finds no engine. The
    // search answers null and leaves the error to its caller.
    for (const char* language : {"", "JS ", "python", "text/plain"}) {
        EXPECT_EQ(nullptr, SubstitutorProducer::Scripts::findEngine(engines, language)) << language;
    }
}

TEST_F(ClusterAndScriptPlaceholdersTest, BindingsHandOutReadOnlyFacades) {
    // Beans are reached by a short name or by a full type name, and both lead to the configuration
    // set up in SetUp.
    EXPECT_EQ("demo", replace("{{jsr223:lookupByName('config').getValue('app.name')}}"));
    EXPECT_EQ("true", replace("{{jsr223:lookupByType('io.tavoro.kelpforge.core.configuration."
                              "Config').getValue('no.such.key') === undefined}}"));
    // The values come from FakeCluster. Its secretEntry() fails the test, so a facade that began
    // to read secrets would be noticed here.
    EXPECT_EQ("team-a", replace("{{jsr223:lookupByName('httpKubeClient').getNamespace()}}"));
    // The array of clusters goes through the same JSON form as any other object a script returns.
    // The server of the broken entry appears unchanged, because listing does not parse it.
    EXPECT_EQ(R"([{"name":"dev","server":"https://10.1.2.3:6443"},)"
              R"({"name":"lab.example","server":"https://api.lab.example"},)"
              R"({"name":"broken","server":"https://exa mple"}])",
              replace("{{jsr223:lookupByType('io.tavoro.kelpforge.core.kube.HttpKubeClient')"
                      ".getClusters()}}"));
}

TEST_F(ClusterAndScriptPlaceholdersTest, CredentialHoldersAreNoBeans) {
    // These names get the same answer as one that does not exist, so a script cannot tell from the
    // message whether such an object is there. The empty name is refused in the same way.
    for (const char* name : {"kubeClient", "maven", "simpleCodec", "registry", ""}) {
        EXPECT_EQ(std::string("No bean '") + name + "' found.",
                  failure<util::InvalidArgumentError>(std::string("{{jsr223:lookupByName('") +
                                                      name + "')}}"));
    }
    EXPECT_EQ("No bean io.tavoro.kelpforge.core.kube.KubeClient found.",
              failure<util::InvalidArgumentError>(
                  "{{jsr223:lookupByType('io.tavoro.kelpforge.core.kube.KubeClient')}}"));
    // A refusal the script catches is its own business.
    EXPECT_EQ("caught: No bean 'maven' found.",
              replace("{{jsr223:try { lookupByName('maven') } catch (e) { 'caught: ' + "
                      "e.message } }}"));
}

TEST_F(ClusterAndScriptPlaceholdersTest, NothingOutsideTheLanguageIsReachable) {
    // typeof on an undeclared name gives undefined without throwing. For the last entry the
    // Duktape object itself must exist, otherwise reading modSearch from it would end the script
    // with an error.
    EXPECT_EQ("undefined,undefined,undefined,undefined",
              replace("{{jsr223:[typeof require, typeof print, typeof process, typeof "
                      "Duktape.modSearch].join(',')}}"));
}

TEST_F(ClusterAndScriptPlaceholdersTest, EvaluationErrorIsLoggedAndRaisedWithItsCause) {
    try {
        replace("{{jsr223:throw new TypeError('boom')}}");
        FAIL() << "no error";
    } catch (const util::InvalidStateError& e) {
        EXPECT_EQ("The script failed: TypeError: boom", std::string(e.what()));
        // An assertion and not an expectation, because std::rethrow_exception must not be called
        // with a null pointer. The cause carries the plain script message, and the outer error
        // puts its own words in front.
        ASSERT_TRUE(e.cause());
        try {
            std::rethrow_exception(e.cause());
        } catch (const util::KelpforgeError& cause) {
            EXPECT_EQ("TypeError: boom", std::string(cause.what()));
        }
    }
    // Taken before the next failing script runs, so the count covers the first evaluation alone.
    // The record has the message of the cause, without the prefix of the raised error.
    auto records = handler->records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(logging::Level::SEVERE, records[0].getLevel());
    EXPECT_EQ("TypeError: boom", records[0].getMessage().value_or(""));
    EXPECT_TRUE(records[0].getError());
    // A syntax error is an evaluation error too; a default still applies.
    EXPECT_EQ("fallback", replace("{{jsr223:1 +:-fallback}}"));
}

// The string doubles in every round and the array keeps each copy, so lengths run 2, 4, 8 and
// reach about a billion characters after 30 rounds. The heap limit has to end this, and the
// allocation failure must arrive as an ordinary error.
TEST_F(ClusterAndScriptPlaceholdersTest, RunawayScriptRunsOutOfHeap) {
    EXPECT_NE(std::string::npos,
              failure<util::InvalidStateError>(
                  "{{jsr223:var s = 'x'; var a = []; while (true) { a.push(s += s) } }}")
                  .find("alloc failed"));
}

// A script that never ends is stopped at its time-out, also one that catches what stops it.
TEST_F(ClusterAndScriptPlaceholdersTest, EndlessScriptIsStoppedAtItsTimeOut) {
    using namespace std::chrono_literals;
    // execute() is called directly so that the test can pass its own short time of 200 ms and need
    // not wait for the configured one.
    const SubstitutorProducer::Scripts::Facades facades{
        service::Lazy<configuration::Config>(registry),
        service::Lazy<ClusterPlaceholders>(registry)};
    // In the second script the catch swallows an error raised in the inner loop and the outer loop
    // starts over, so a single catchable error would not end it.
    for (const char* script :
         {"while (true) {}", "for (;;) { try { for (;;) {} } catch (e) {} finally { 1; } }"}) {
        try {
            SubstitutorProducer::Scripts::execute(script, "js", facades, 200ms);
            ADD_FAILURE() << script << ": no error";
        } catch (const util::InvalidStateError& e) {
            EXPECT_EQ(std::string("The script ran longer than 200 ms and was stopped "
                                  "(kelpforge.scripts.timeout)"),
                      e.what())
                << script;
        }
    }
    // The next evaluation has its own time.
    EXPECT_EQ("2", SubstitutorProducer::Scripts::execute("1 + 1", "js", facades, 200ms));
}

TEST_F(ClusterAndScriptPlaceholdersTest, DownloadedBundleMayNotRunScripts) {
    write("version.js", "'1'");
    // The object needs a name: an unnamed temporary would be destroyed at the end of this
    // statement, before the first replacement below.
    PlaceholderOrigin::DownloadedBundle scope("org.example:recipes:1.0");
    // A script in an existing file and an inline one are refused with the same message, which
    // names the bundle and not the script.
    for (const char* text : {"{{jsr223:version.js}}", "{{jsr223:1 + 1}}"}) {
        EXPECT_EQ("The downloaded bundle 'org.example:recipes:1.0' may not run scripts (jsr223:)",
                  failure<util::InvalidArgumentError>(text));
    }
}

// An absent host means a well-formed reference that has none. Malformed input is a different
// outcome, an exception, and has its own test below.
struct HostCase {
    std::string name;
    std::string server;
    std::optional<std::string> host;
};

class UriHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(UriHostTest, Reads) {
    EXPECT_EQ(GetParam().host, PlaceholderFunctions::uriHost(GetParam().server));
}

// User information before the @ and everything from the port on are dropped. An IPv6 address keeps
// its square brackets, and a colon with no port after it is accepted. A reference without a scheme
// still has a host if it begins with two slashes.
INSTANTIATE_TEST_SUITE_P(
    Servers, UriHostTest,
    ::testing::Values(HostCase{"HttpsWithPort", "https://10.0.0.1:6443", "10.0.0.1"},
                      HostCase{"NameWithoutPort", "https://kube.example.org", "kube.example.org"},
                      HostCase{"UserInformationAndPath",
                               "https://me:pw@kube.example.org:443/k8s/clusters/c-1",
                               "kube.example.org"},
                      HostCase{"QueryAndFragment", "http://h?x=1#top", "h"},
                      HostCase{"Ipv6Literal", "https://[fd00::1]:6443", "[fd00::1]"},
                      HostCase{"EmptyPort", "https://h:/", "h"},
                      HostCase{"RelativeReference", "//relative.example/path", "relative.example"},
                      // "localhost" reads as a scheme: no authority, no host.
                      HostCase{"SchemeLikeHostAndPort", "localhost:6443", std::nullopt},
                      HostCase{"EmptyHost", "file:///var/run/kube.sock", std::nullopt},
                      HostCase{"PathOnly", "/api", std::nullopt},
                      HostCase{"Empty", "", std::nullopt}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return info.param.name; });

// Each entry breaks one rule: a blank in the host, a letter in the port, a scheme that starts with
// a digit, an unclosed bracket, a percent sign without two hexadecimal digits, brackets around
// something that is no address, and a character URIs do not allow. The first is the server of the
// broken cluster above, where this error becomes the message about a wrong server.
TEST(UriHostErrorTest, RejectsWhatIsNotAUriReference) {
    for (const char* server : {"https://exa mple", "https://h:64x3", "1http://h", "https://[::1",
                               "https://h/%zz", "https://[zz]", "https://h/<"}) {
        EXPECT_THROW(PlaceholderFunctions::uriHost(server), util::InvalidArgumentError) << server;
    }
}

} // namespace
} // namespace kelpforge::core::lang::placeholder
