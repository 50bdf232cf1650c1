/*
 * Checks what the placeholder functions and the configuration behind them answer, by running texts
 * through an engine that SubstitutorProducer builds. The fixture wires a registry with a recorder
 * of placeholder events and a fake Maven settings service, pins the clock and the zone, and fills
 * the configuration in SetUp, so that expected strings can be literal. The events of a replace()
 * call land in the recorder, where tests read them back with seen(), nested placeholders before
 * the one around them. The tests on lazy creation and on the nesting limit build registries of
 * their own, since they depend on when a service or an engine is made.
 */
#include "core/lang/placeholder/SubstitutorProducer.hpp"

#include "core/configuration/ConfigSource.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/event/OnPlaceholder.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLoggers.hpp"
#include "support/RecordingLogHandler.hpp"
#include "support/TemporaryFolder.hpp"
#include "tools/codec/simple/SimpleCodec.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace kelpforge::core::lang::placeholder {
namespace {
namespace fs = std::filesystem;
using service::Registry;
using namespace service::registration;

struct PlaceholderRecorder {
    // Kept in order of arrival, which the tests rely on when they index it. There is no lock: the
    // engine is called from one thread here.
    std::vector<event::OnPlaceholder> seen;
    void onPlaceholder(const event::OnPlaceholder& e) { seen.push_back(e); }
};

// The Maven settings of the tests: one server.
struct FakeMavenServers : MavenServers {
    // Static, so it adds up over the registries of the whole test program. A test must compare it
    // with a value read beforehand, not with a fixed number.
    static inline std::atomic<int> created{0};
    FakeMavenServers() { ++created; }
    std::optional<Credentials> findServer(const std::string& id) override {
        // An unknown id gives no credentials rather than an error, which lets the default written
        // in the placeholder take over.
        if (id != "releases") {
            return std::nullopt;
        }
        return Credentials{"deployer", "server-s3cret"};
    }
};

// 2024-05-06T07:08:09.250Z, shown in a zone two hours east of UTC.
const auto kInstant =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1714979289250));
// Shifts the instant by two hours, reads the fields as if they were UTC, then records the offset:
// 07:08:09.250 UTC becomes 09:08:09.250 with 7200 seconds, shown as +02:00.
logging::CivilTime eastZone(std::chrono::system_clock::time_point instant) {
    auto time = logging::DateTimes::utc(instant + std::chrono::hours(2));
    time.offsetSeconds = 7200;
    return time;
}

// Members are initialised in the order they are declared, so the registry must stay above the
// producer and the producer above the engine. Both are built before SetUp starts the registry.
class SubstitutorProducerTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry.start();
        auto& properties =
            registry.config().find<configuration::ConfigurableConfigSource>()->properties();
        properties["app.name"] = "demo";
        // This key and the base64 one below carry names that functions answer. If configuration
        // were asked first, the chain cases would see "from-configuration" instead of the
        // function's result.
        properties["now"] = "from-configuration";
        properties["kelpforge-base64:x"] = "from-configuration";
        // These two keys begin like a secret reference and a cluster address without having the
        // full form, so they must fall through to configuration.
        properties["kubernetes.not.a.secret"] = "plain";
        properties["kubeconfig.cluster.dev.address"] = "not-an-ip-key";
        properties["master.key"] = kMaster;
        fs::create_directories(folder / "json");
    }
    void TearDown() override { registry.close(); }

    // Returns the full path, ready to be put in a placeholder. The name may hold folders, which
    // are created first.
    std::string write(const std::string& name, const std::string& content) {
        fs::create_directories((folder / name).parent_path());
        // Binary mode keeps line ends and invalid bytes as given. The stream is a temporary,
        // closed at the end of the statement, so the content is on disk before an engine reads it.
        std::ofstream(folder / name, std::ios::binary) << content;
        return (folder / name).string();
    }
    std::string replace(const std::string& text) { return engine->replace(text); }
    // Returns a reference to the live list: a later replace() in the same test adds to what the
    // caller sees.
    const std::vector<event::OnPlaceholder>& seen() {
        return registry.get<PlaceholderRecorder>()->seen;
    }

    static constexpr const char* kMaster = "clear-master-password";
    Registry registry{{observes(shared<PlaceholderRecorder>("test.Recorder"),
                                &PlaceholderRecorder::onPlaceholder),
                       shared<FakeMavenServers, MavenServers>("test.MavenServers")}};
    // The clock and the zone are passed in, so the date and timestamp cases do not depend on the
    // machine running them.
    SubstitutorProducer producer{SubstitutorProducer::Collaborators(registry),
                                 [] { return kInstant; }, eastZone};
    std::shared_ptr<Substitutor> engine = producer.substitutor();
    support::TemporaryFolder temporary{"substitutor-producer"};
    fs::path folder = temporary.path();
};

// The name becomes the suffix of the test's name, so it must be unique and made of letters, digits
// or underscores, as GoogleTest requires.
struct ChainCase {
    std::string name;
    std::string text;
    std::string expected;
};

class SubstitutorProducerChainTest : public SubstitutorProducerTest,
                                     public ::testing::WithParamInterface<ChainCase> {};

TEST_P(SubstitutorProducerChainTest, Resolves) {
    EXPECT_EQ(GetParam().expected, replace(GetParam().text));
}

// Expected values follow from the pinned clock and the fixture's properties. For instance
// 1714979289250 ms gives 1714979289 whole seconds, the 250 ms being dropped, and "é" is the two
// UTF-8 bytes C3 A9, hence "w6k=". Indenting "a\nb\n" by 2 also drops the final line end. An
// unusable count or date pattern counts as unresolved, so the default after ":-" is used.
INSTANTIATE_TEST_SUITE_P(
    Entries, SubstitutorProducerChainTest,
    ::testing::Values(
        // A configuration key named like a function is never read through it.
        ChainCase{"FunctionBeforeConfiguration", "{{kelpforge-base64:x}}", "eA=="},
        ChainCase{"ClockBeforeConfiguration", "{{now}}", "2024-05-06T09:08:09.250+02:00"},
        ChainCase{"ConfigurationLast", "{{app.name}}", "demo"},
        ChainCase{"NotASecretReferenceReachesConfiguration", "{{kubernetes.not.a.secret}}",
                  "plain"},
        ChainCase{"NotAClusterAddressReachesConfiguration", "{{kubeconfig.cluster.dev.address}}",
                  "not-an-ip-key"},
        ChainCase{"UnknownIsNull", "{{nothing.here}}", "null"},
        ChainCase{"Base64OfUtf8", "{{kelpforge-base64:é}}", "w6k="},
        ChainCase{"JsonString", "{{kelpforge-json-string:a\"b\tc}}", "a\\\"b\\tc"},
        ChainCase{"StripFunctions",
                  "[{{kelpforge-strip: a }}|{{kelpforge-strip-leading: a }}|"
                  "{{kelpforge-strip-trailing: a }}]",
                  "[a|a | a]"},
        ChainCase{"CaseFunctions", "{{kelpforge-uppercase:ab}}{{kelpforge-lowercase:CD}}", "ABcd"},
        ChainCase{"IndentEveryLine", "{{kelpforge-indent:2:a\nb\n}}", "  a\n  b"},
        // "-" after ":" opens a default, so a negative count cannot be written; zero rejoins.
        ChainCase{"IndentZeroRejoins", "{{kelpforge-indent:0:a\r\nb\rc}}", "a\nb\nc"},
        ChainCase{"IndentWithoutCountIsTheName", "{{kelpforge-indent:4}}", "kelpforge-indent:4"},
        ChainCase{"IndentBadCountTakesDefault", "{{kelpforge-indent:x:a:-fallback}}", "fallback"},
        ChainCase{"Digest", "{{kelpforge-digest:base64,SHA-256,abc}}",
                  "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
        ChainCase{"Timestamp", "{{timestamp}}", "1714979289250"},
        ChainCase{"TimestampSecRoundsDown", "{{timestampSec}}", "1714979289"},
        ChainCase{"NowUTC", "{{nowUTC}}", "2024-05-06T07:08:09.250Z[UTC]"},
        ChainCase{"DatePattern", "{{date:yyyy-MM-dd'T'HH:mm:ss.SSSXXX}}",
                  "2024-05-06T09:08:09.250+02:00"},
        ChainCase{"DateBadPatternTakesDefault", "{{date:yyyy'open:-none}}", "none"},
        ChainCase{"MavenUsername", "{{kelpforge-maven-server-username:releases}}", "deployer"},
        ChainCase{"MavenUnknownServerTakesDefault",
                  "{{kelpforge-maven-server-password:other:-anonymous}}", "anonymous"}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return info.param.name; });

// A name written for each function reaches that function: no key tried earlier takes it (a
// missing colon or a reordering would send "kelpforge-strip-leading:" to "kelpforge-strip").
TEST(SubstitutorProducerFunctionsTest, NoFunctionShadowsALaterOne) {
    using Match = SubstitutorProducer::Match;
    // Taken by reference because the address of the entry is compared below; a copy would never
    // match.
    for (const auto& function : SubstitutorProducer::functions()) {
        std::string name(function.key);
        if (function.match == Match::StartsWith) {
            // A prefix match gets one more character, so that the name is longer than the key, as
            // it is in real use.
            name += "x";
        } else if (function.match == Match::ClusterHost) {
            // The ".ip" ending is part of the form: the same kind of name ending in ".address" is
            // refused at the end of this test.
            name += "dev.ip";
        } else if (function.match == Match::SecretReference) {
            // The key's last character is the separator used through the whole reference. With a
            // dot the name is "kubernetes.ns.serviceaccount.app.secrets.app-token.data.token". The
            // key must not be empty for this.
            char s = function.key.back();
            name = std::string("kubernetes") + s + "ns" + s + "serviceaccount" + s + "app" + s +
                   "secrets" + s + "app-token" + s + "data" + s + "token";
        }
        EXPECT_EQ(&function, SubstitutorProducer::functionFor(name)) << name;
        // The lookup by name has to agree with the flag in the table, since a credential whose
        // name is not recognised would be treated as plain text.
        EXPECT_EQ(function.sensitive, SubstitutorProducer::isCredentialFunction(name)) << name;
    }
    // No function for a near miss means a null pointer, not an error; that is how such names get
    // to configuration.
    EXPECT_EQ(nullptr, SubstitutorProducer::functionFor("kubernetes.not.a.secret"));
    EXPECT_EQ(nullptr, SubstitutorProducer::functionFor("kubeconfig.cluster.dev.address"));
}

TEST_F(SubstitutorProducerTest, FileFunctions) {
    std::string path = write("file.txt", "it's \"a\"\r\nb\n");
    EXPECT_EQ("it's \"a\"\r\nb\n", replace("{{kelpforge-inline-file:" + path + "}}"));
    // The two escaping variants touch the line feed and leave the carriage return alone: here the
    // feed becomes a blank, and in the quote-escaped form below two backslashes and an "n", with a
    // backslash put before both kinds of quotes.
    EXPECT_EQ("it's \"a\"\r b ", replace("{{kelpforge-inlined-file:" + path + "}}"));
    EXPECT_EQ("it\\'s \\\"a\\\"\r\\\\nb\\\\n",
              replace("{{kelpforge-quote-escaped-inline-file:" + path + "}}"));
    EXPECT_EQ("aXQncyAiYSINCmIK", replace("{{kelpforge-base64-file:" + path + "}}"));
    // Byte FF is not valid UTF-8. Read as text it turns into the replacement character, while
    // base64 works on the raw bytes 61 FF and loses nothing.
    std::string broken = write("broken.bin", "a\xff");
    EXPECT_EQ("a\uFFFD", replace("{{kelpforge-inline-file:" + broken + "}}"));
    EXPECT_EQ("Yf8=", replace("{{kelpforge-base64-file:" + broken + "}}"));
}

TEST_F(SubstitutorProducerTest, MissingFileTakesTheDefaultAndReportsIt) {
    std::string missing = (folder / "missing.txt").string();
    EXPECT_EQ("fallback", replace("{{kelpforge-inline-file:" + missing + ":-fallback}}"));
    ASSERT_EQ(1u, seen().size());
    // The event has the name without its ":-fallback" part, then the default, then the value used.
    // The last two are equal here because the default won.
    EXPECT_EQ((event::OnPlaceholder{"kelpforge-inline-file:" + missing, "fallback", "fallback"}),
              seen()[0]);
    EXPECT_FALSE(seen()[0].sensitive);
}

TEST_F(SubstitutorProducerTest, JsonInlineFileSubstitutesThenEscapes) {
    std::string path = write("inline.json", "{\"name\": \"{{app.name}}\"}\n");
    EXPECT_EQ("{\\\"name\\\": \\\"demo\\\"}\\n",
              replace("{{kelpforge-json-inline-file:" + path + "}}"));
    // The placeholder inside the file resolves first, then the function that reads the file.
    // Escaping comes last, so quotes brought in by a substituted value would be escaped too.
    ASSERT_EQ(2u, seen().size());
    EXPECT_EQ((event::OnPlaceholder{"app.name", std::nullopt, "demo"}), seen()[0]);
    EXPECT_EQ("kelpforge-json-inline-file:" + path, seen()[1].name);
}

TEST_F(SubstitutorProducerTest, FileIncludingItselfFailsNamingIt) {
    // The path is composed before the file exists because b.json has to mention it; a.json is then
    // written to include b.json, which closes the loop.
    std::string a = (folder / "a.json").string();
    std::string b = write("b.json", "{{kelpforge-json-inline-file:" + a + "}}");
    write("a.json", "{{kelpforge-json-inline-file:" + b + "}}");
    try {
        replace("{{kelpforge-json-inline-file:" + a + "}}");
        FAIL() << "a self-including file was expanded";
    } catch (const util::InvalidStateError& e) {
        // The message must name a file of the loop, so that a user can find where to break it.
        EXPECT_NE(std::string::npos, std::string(e.what()).find("a.json")) << e.what();
    }
}

TEST_F(SubstitutorProducerTest, FolderAsJsonSortedWithSlashesForFourUnderscores) {
    write("json/b.txt", "2");
    // Four underscores stand for a slash in the resulting key, as a file name cannot contain one:
    // "a____c.txt" is read back as "a/c.txt".
    write("json/a____c.txt", "1\n\"");
    write("json/skip.yaml", "3");
    std::string location = (folder / "json").string();
    EXPECT_EQ("{\"a/c.txt\":\"1\\n\\\"\",\"b.txt\":\"2\",\"skip.yaml\":\"3\"}",
              replace("{{kelpforge-directory-json-key-value-pairs:" + location + "}}"));
    // A pattern after the folder filters by file name, which leaves skip.yaml out.
    EXPECT_EQ("{\"a/c.txt\":\"1\\n\\\"\",\"b.txt\":\"2\"}",
              replace("{{kelpforge-directory-json-key-value-pairs:" + location + "/*.txt}}"));
    // The content variant gives the same pairs without the braces, so they can be placed inside an
    // existing object. For an empty folder it gives an empty text where the other gives "{}".
    EXPECT_EQ(
        "\"a/c.txt\":\"1\\n\\\"\",\"b.txt\":\"2\"",
        replace("{{kelpforge-directory-json-key-value-pairs-content:" + location + "/*.txt}}"));
    fs::create_directories(folder / "empty");
    std::string empty = (folder / "empty").string();
    EXPECT_EQ("{}", replace("{{kelpforge-directory-json-key-value-pairs:" + empty + "}}"));
    EXPECT_EQ("", replace("{{kelpforge-directory-json-key-value-pairs-content:" + empty + "}}"));
    // Created only at this point: a subfolder makes the expansion of the whole folder fail, so the
    // expectations above need it absent.
    fs::create_directories(folder / "json" / "sub");
    EXPECT_THROW(replace("{{kelpforge-directory-json-key-value-pairs:" + location + "}}"),
                 util::InvalidStateError);
    EXPECT_THROW(replace("{{kelpforge-directory-json-key-value-pairs:" + location + "/nope}}"),
                 util::InvalidStateError);
}

TEST_F(SubstitutorProducerTest, IndentHelperWithoutTheFirstLine) {
    // With false the first line is left as it is, which suits text inserted after an indentation
    // already present. Line ends become "\n" and the last one is dropped.
    EXPECT_EQ("a\n    b\n    c", SubstitutorProducer::indent("a\nb\r\nc\n", "    ", false));
    // Empty text stays empty whatever the flag, so no line made of blanks alone appears.
    EXPECT_EQ("", SubstitutorProducer::indent("", "  ", false));
    EXPECT_EQ("", SubstitutorProducer::indent("", "  ", true));
}

TEST_F(SubstitutorProducerTest, DecipherSplitsAtTheLastComma) {
    // The master password contains a comma itself. Splitting at the first comma would cut it in
    // two and push its second half into the ciphered value.
    std::string ciphered =
        tools::codec::simple::SimpleCodec(
            tools::codec::simple::SimpleCodecConfiguration(std::string("pass,word")))
            .encrypt("clear");
    // The engine ends a placeholder at the first "}}": a blank keeps the value's brace out of it.
    EXPECT_EQ("clear", replace("{{kelpforge-decipher:pass,word, " + ciphered + " }}"));
    try {
        replace("{{kelpforge-decipher:no-comma}}");
        FAIL() << "a decipher without comma passed";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_STREQ("Usage: {{kelpforge-decipher:$masterKeyPlaceholder,$cipheredValue}}",
                     e.what());
    }
    EXPECT_EQ(1u, seen().size()); // a failed resolution is not reported
}

TEST_F(SubstitutorProducerTest, CredentialsNeverReachTheFinestLine) {
    auto logger = logging::TavoroLoggers::getLogger(SubstitutorProducer::kClassName);
    auto handler = std::make_shared<support::RecordingLogHandler>();
    // The finest level makes the logger emit the most it can, so a secret written at some lower
    // level would be recorded as well.
    logger->setLevel(logging::Level::FINEST);
    logger->addHandler(handler);
    std::string ciphered = tools::codec::simple::SimpleCodec(
                               tools::codec::simple::SimpleCodecConfiguration(std::string(kMaster)))
                               .encrypt("deciphered-s3cret");
    std::string out = replace("{{kelpforge-decipher:{{master.key}}," + ciphered +
                              " }}/{{kelpforge-maven-server-password:releases}}/"
                              "{{kelpforge-base64:{{kelpforge-maven-server-password:releases}}}}/"
                              "{{app.name}}");
    // Undone before the first expectation: the logger is looked up by name and outlives the test,
    // and a failing ASSERT would return with the handler still attached.
    logger->removeHandler(handler);
    logger->setLevel(std::nullopt);
    EXPECT_EQ("deciphered-s3cret/server-s3cret/c2VydmVyLXMzY3JldA==/demo", out);

    auto messages = handler->messages();
    // Without messages the loop below would pass without having checked anything.
    ASSERT_FALSE(messages.empty());
    for (const auto& message : messages) {
        // The base64 form is searched for too, since an encoded credential can be turned back into
        // the credential.
        for (const char* secret :
             {kMaster, "deciphered-s3cret", "server-s3cret", "c2VydmVyLXMzY3JldA=="}) {
            EXPECT_EQ(std::string::npos, message.find(secret)) << message;
        }
    }
    // Even for a plain value the line gives the length, 4 for "demo", and not the value.
    EXPECT_NE(messages.end(),
              std::find(messages.begin(), messages.end(), "Resolved 'app.name' (4 bytes)"));
    // Every resolution but the last is a credential, one made from one, or a master password.
    ASSERT_EQ(6u, seen().size());
    for (size_t i = 0; i + 1 < seen().size(); ++i) {
        EXPECT_TRUE(seen()[i].sensitive) << seen()[i].toString();
    }
    // It comes from ordinary configuration and is flagged all the same, because it serves as a
    // decipher's master password.
    EXPECT_EQ("master.key", seen()[0].name);
    EXPECT_FALSE(seen()[5].sensitive);
}

TEST_F(SubstitutorProducerTest, DownloadedBundleReadsOnlyUnderTheWorkingDirectory) {
    std::string inside = write("work/inside.txt", "in");
    std::string outside = write("outside.txt", "out");
    // The link lies in the working directory but leads out of it, so a check on the written path
    // alone would let it through.
    fs::create_symlink(outside, folder / "work" / "link.txt");
    auto previous = fs::current_path();
    fs::current_path(folder / "work");
    // The working directory belongs to the whole process. The destructor puts it back however the
    // test ends, so later tests are not run from the temporary folder.
    struct Back {
        fs::path path;
        ~Back() { fs::current_path(path); }
    } back{previous};

    EXPECT_EQ("out", replace("{{kelpforge-inline-file:" + outside + "}}")); // a local recipe
    PlaceholderOrigin::DownloadedBundle scope("remote-bundle.zip");
    EXPECT_EQ("in", replace("{{kelpforge-inline-file:inside.txt}}"));
    // Refused forms: an absolute path, a link leading out, a climb with "..", the parent folder,
    // and both Maven credential functions, which read no file named in the placeholder.
    for (const std::string& name :
         {"kelpforge-inline-file:" + outside, std::string("kelpforge-base64-file:link.txt"),
          std::string("kelpforge-inline-file:../outside.txt"),
          "kelpforge-directory-json-key-value-pairs:" + folder.string(),
          std::string("kelpforge-maven-server-password:releases"),
          std::string("kelpforge-maven-server-username:releases")}) {
        try {
            replace("{{" + name + "}}");
            // ADD_FAILURE lets the loop go on to the remaining names, where FAIL would leave the
            // test.
            ADD_FAILURE() << name << " passed in a downloaded bundle";
        } catch (const util::InvalidArgumentError& e) {
            std::string message = e.what();
            EXPECT_NE(std::string::npos, message.find("'" + name + "'")) << message;
            EXPECT_NE(std::string::npos, message.find("'remote-bundle.zip'")) << message;
        }
    }
    {
        // Scopes nest: the inner name holds until its block ends, then the outer one is back.
        PlaceholderOrigin::DownloadedBundle nested("other.zip");
        EXPECT_EQ("other.zip", PlaceholderOrigin::downloadedBundle());
    }
    EXPECT_EQ("remote-bundle.zip", PlaceholderOrigin::downloadedBundle());
}

TEST_F(SubstitutorProducerTest, ProducingAnEngineCreatesNoCollaborator) {
    Registry lazy({shared<SubstitutorProducer>(SubstitutorProducer::kClassName),
                   shared<FakeMavenServers, MavenServers>("test.MavenServers")});
    lazy.start();
    // Read after the fixture's own set-up, so that only creations caused by the lines below are
    // counted.
    int before = FakeMavenServers::created;
    auto engine = lazy.get<SubstitutorProducer>()->substitutor();
    EXPECT_NE(engine, lazy.get<SubstitutorProducer>()->substitutor()); // one per asking service
    EXPECT_EQ("eA==", engine->replace("{{kelpforge-base64:x}}"));
    EXPECT_EQ(before, FakeMavenServers::created);
    // The first Maven placeholder is what creates the service. The base64 one above needed no
    // credentials and left the count unchanged.
    EXPECT_EQ("deployer", engine->replace("{{kelpforge-maven-server-username:releases}}"));
    EXPECT_EQ(before + 1, FakeMavenServers::created);
    lazy.close();
}

// The bound is the process setting at the engine's creation, never the layered configuration.
TEST(SubstitutorProducerNestingTest, EngineTakesTheNestingLimitFromTheProcessSettingsAtCreation) {
    Registry registry({shared<SubstitutorProducer>(SubstitutorProducer::kClassName)});
    registry.start();
    registry.config()
        .find<configuration::ConfigurableConfigSource>()
        ->properties()[Substitutor::kMaxIterationsKey] = "7";
    // Zero is a real limit, not a sign for "unset". The 5 set after creation must not reach the
    // engine, and neither may the 7 in configuration.
    configuration::ProcessSettings::set(Substitutor::kMaxIterationsKey, "0");
    auto engine = registry.get<SubstitutorProducer>()->substitutor();
    configuration::ProcessSettings::set(Substitutor::kMaxIterationsKey, "5");
    EXPECT_EQ(0, engine->maxIterations());
    // Process settings are shared by the whole program, so the entry is removed. A new engine then
    // takes the default, although configuration still says 7.
    configuration::ProcessSettings::remove(Substitutor::kMaxIterationsKey);
    EXPECT_EQ(Substitutor::kDefaultMaxIterations,
              registry.get<SubstitutorProducer>()->substitutor()->maxIterations());
}

} // namespace
} // namespace kelpforge::core::lang::placeholder
