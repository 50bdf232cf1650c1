/*
 * Checks how the Maven service finds settings.xml, reads a server entry from it, decrypts the
 * entry with the master password kept beside it, and sends the result as a request header. Small
 * builders make the XML and cipher its values with SimpleCodec, so most tests know the exact
 * content of their files; two tests use ready-made files instead. The tests put their files and
 * configuration in place through the fixture and then call the service. The last group sends real
 * requests to two loopback servers and looks at what each one received.
 */
#include "MavenFixture.hpp"

#include "core/http/HttpClientProducer.hpp"
#include "core/util/Base64.hpp"
#include "core/util/Errors.hpp"
#include "support/LoopbackServer.hpp"
#include "tools/codec/simple/SimpleCodec.hpp"

#include <sys/stat.h>

namespace kelpforge::core::service::maven {
namespace {

using namespace std::chrono_literals;
using tools::codec::simple::SimpleCodec;
using tools::codec::simple::SimpleCodecConfiguration;

// The clear master password. Server values are ciphered directly under it, while the security file
// holds it in ciphered form.
const std::string kMaster = "the master";

// Makes a codec for the given pass phrase and encrypts with it. The value opens only under that
// same phrase, so server entries need kMaster and the master itself needs the codec's fixed
// phrase.
std::string cipher(const std::string& clear, const std::string& master) {
    return SimpleCodec(SimpleCodecConfiguration(master)).encrypt(clear);
}

// The first of two levels: the master is ciphered under the fixed phrase, and the clear master
// then opens the values in settings.xml. The value is surrounded by line breaks and spaces, so the
// lookup has to trim it before decrypting.
std::string securityXml(const std::string& master) {
    return "<settingsSecurity>\n  <master>\n   " +
           cipher(master, std::string(SimpleCodec::kSettingsSecurityPassPhrase)) +
           "  \n</master>\n</settingsSecurity>\n";
}

// Inserts the entries as they are, without escaping. That lets a row pass odd elements, but a
// value must not contain a bare < or &.
std::string settingsXml(const std::string& servers) {
    return "<settings><servers>" + servers + "</servers></settings>";
}

// A nullopt argument leaves its element out altogether: id s with username plain and no password
// gives an entry holding just id and username. The lookup is then expected to return nullopt for
// the absent part.
std::string server(const std::string& id, const std::optional<std::string>& username,
                   const std::optional<std::string>& password) {
    std::string out = "<server><id>" + id + "</id>";
    if (username) {
        out += "<username>" + *username + "</username>";
    }
    if (password) {
        out += "<password>" + *password + "</password>";
    }
    return out + "</server>";
}

// One row of the search order: the two switches, which of the two files exist, and the location
// that must result. In forcedIgnoresUser only the user's file exists, yet the row expects !local,
// because force rules out the second location.
struct LookupCase {
    std::string name;
    bool prefer;
    bool force;
    bool local;
    bool user;
    std::string expected; // "local", "user" or the error's last location ("!local", "!user")
};

class MavenSettingsLookupTest : public MavenFixture,
                                public ::testing::WithParamInterface<LookupCase> {};

// When nothing is found, the error has to name the location tried last. With prefer on and force
// off that is the user's file; with prefer off it is the local one.
TEST_P(MavenSettingsLookupTest, TriesTheLocationsInOrder) {
    const auto& c = GetParam();
    fs::path root = folder_ / "m2";
    if (c.local) {
        write(root / "settings.xml", settingsXml(""));
    }
    if (c.user) {
        write(userSettings(), settingsXml(""));
    }
    auto service = maven({{"kelpforge.maven.cache", root.string()},
                          {"kelpforge.maven.preferCustomSettingsXml", c.prefer ? "true" : "false"},
                          {"kelpforge.maven.forceCustomSettingsXml", c.force ? "true" : "false"}});
    // Turns the words of the table into paths. For an error row the leading ! is cut off first, so
    // the same two words serve for both outcomes.
    auto where = [&](std::string_view which) {
        return which == "local" ? root / "settings.xml" : userSettings();
    };
    if (c.expected.starts_with("!")) {
        try {
            (void)service->findSettingsXml();
            FAIL() << "found";
        } catch (const util::InvalidArgumentError& e) {
            EXPECT_EQ("No " + where(c.expected.substr(1)).string() +
                          " found, ensure your credentials configuration is valid",
                      e.what());
        }
        // A missing settings file is an error for this lookup too, unlike a missing id in an
        // existing file, which gives nullopt.
        EXPECT_THROW((void)service->findServerPassword("x"), util::InvalidArgumentError);
    } else {
        EXPECT_EQ(where(c.expected), service->findSettingsXml());
    }
}

// The last two rows set force, one with prefer off and one with it on, and both expect the local
// file alone to count.
INSTANTIATE_TEST_SUITE_P(
    Table, MavenSettingsLookupTest,
    ::testing::Values(LookupCase{"defaultsLocalWins", true, false, true, true, "local"},
                      LookupCase{"defaultsUserFallback", true, false, false, true, "user"},
                      LookupCase{"defaultsNoneNamesUser", true, false, false, false, "!user"},
                      LookupCase{"userFirst", false, false, true, true, "user"},
                      LookupCase{"userFirstLocalFallback", false, false, true, false, "local"},
                      LookupCase{"userFirstNoneNamesLocal", false, false, false, false, "!local"},
                      LookupCase{"forcedLocal", false, true, true, true, "local"},
                      LookupCase{"forcedIgnoresUser", true, true, false, true, "!local"}),
    [](const auto& info) { return info.param.name; });

// A row without an error leaves that field empty, and the test then compares expected. So nullopt
// with no error means that no entry matched, while nullopt with an error means that the lookup has
// to throw.
struct ServerCase {
    std::string name;
    std::string servers;
    bool withMaster;
    std::string id;
    std::optional<Maven::Server> expected;
    std::string error; // the message when the lookup fails
};

class MavenServerTest : public MavenFixture, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(MavenServerTest, ReadsTheWantedEntry) {
    const auto& c = GetParam();
    write(userSettings(), settingsXml(c.servers));
    if (c.withMaster) {
        // The master is looked up in the folder of settings.xml, so the two files have to be
        // neighbours.
        write(userSettings().parent_path() / "settings-security.xml", securityXml(kMaster));
    }
    auto service = maven();
    if (!c.error.empty()) {
        try {
            (void)service->findServerPassword(c.id);
            FAIL() << "found";
        } catch (const util::KelpforgeError& e) {
            // The rows fix only the message, so the common base type is caught and the subclass is
            // left open.
            EXPECT_EQ(c.error, e.what());
        }
        return;
    }
    EXPECT_EQ(c.expected, service->findServerPassword(c.id));
}

// Without a master, an entry with a password fails even if that password is plain, while an entry
// with only a username is returned, the username staying as written even in braces. With a master,
// a plain password passes through unchanged. The first of two equal ids wins, whatever the second
// holds. An id must match exactly, including case and spaces; the server element may be upper
// case, but its id element may not, and the parts of an entry may be nested deeper.
INSTANTIATE_TEST_SUITE_P(
    Table, MavenServerTest,
    ::testing::Values(
        ServerCase{"ciphered", server("s", cipher("user", kMaster), cipher("pw", kMaster)), true,
                   "s", Maven::Server{"s", "user", "pw"}},
        ServerCase{"firstOfSameIds",
                   server("s", "one", cipher("1", kMaster)) +
                       server("s", "two", "{[type=x]never read}"),
                   true, "s", Maven::Server{"s", "one", "1"}},
        ServerCase{"idIsCaseSensitive", server("S", "u", "p"), true, "s", std::nullopt},
        ServerCase{"idUntrimmed", server(" s", "u", "p"), true, "s", std::nullopt},
        ServerCase{"upperCaseServerOpensAnEntry",
                   "<SERVER><id>s</id><username>u</username></SERVER>", true, "s",
                   Maven::Server{"s", "u", std::nullopt}},
        ServerCase{"upperCaseIdIsNotTheId", "<server><ID>s</ID><username>u</username></server>",
                   true, "s", std::nullopt},
        ServerCase{"nestedDeeper",
                   "<server><x><id>s</id></x><y><password>" + cipher("p", kMaster) +
                       "</password></y></server>",
                   true, "s", Maven::Server{"s", std::nullopt, "p"}},
        ServerCase{"plainPasswordWithMaster", server("s", "u", "plain"), true, "s",
                   Maven::Server{"s", "u", "plain"}},
        ServerCase{"plainPasswordWithoutMaster", server("s", "u", "plain"), false, "s",
                   std::nullopt, "No master password set"},
        ServerCase{"plainUserWithoutMasterNoPassword", server("s", "plain", std::nullopt), false,
                   "s", Maven::Server{"s", "plain", std::nullopt}},
        ServerCase{"cipheredUserWithoutMasterStaysRaw", server("s", "{abcdef}", std::nullopt),
                   false, "s", Maven::Server{"s", "{abcdef}", std::nullopt}},
        // "pw" ciphered under another master password with a fixed salt whose padding check
        // fails under this one (a fresh value passes it about once in 256 runs).
        ServerCase{"wrongMaster",
                   server("s", "u", "{AQIDBAUGBwgHie9UEABbGp4YxolLcM4VUQAAAAAAAAA=}"), true, "s",
                   std::nullopt, "Can't decrypt the value"},
        ServerCase{"missing", server("t", "u", "p"), true, "s", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Takes the two files in turn. First settings.xml breaks off inside servers; then it is made
// valid, so that only the unclosed settings-security.xml can cause the second error.
TEST_F(MavenFixture, BadSettingsFilesAreInvalidArguments) {
    write(userSettings(), "<settings><servers>");
    auto service = maven();
    try {
        (void)service->findServerPassword("s");
        FAIL() << "read";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_EQ("Can't read " + userSettings().string(), e.what());
        // The message names just the path, so the parser's own failure has to stay attached as the
        // cause.
        EXPECT_NE(nullptr, e.cause());
    }
    write(userSettings(), settingsXml(""));
    write(userSettings().parent_path() / "settings-security.xml", "<settingsSecurity>");
    EXPECT_THROW((void)service->findMasterPassword(userSettings()), util::InvalidArgumentError);
}

// The result is still in its stored form, braces included: this lookup trims the text but doesn't
// decrypt it. Neither the earlier MASTER nor the later other element may supply the value.
TEST_F(MavenFixture, TheMasterPasswordIsTrimmedAndTheLastOneWins) {
    write(home_ / "x" / "settings-security.xml",
          "<settingsSecurity><MASTER>first</MASTER><master>\n  {last}\n </master>"
          "<other>after</other></settingsSecurity>");
    auto service = maven();
    // The argument is the path of settings.xml, although folder x holds no such file. Only its
    // folder matters here, as the security file is looked up there.
    EXPECT_EQ("{last}", service->findMasterPassword(home_ / "x" / "settings.xml"));
    // A missing folder gives nullopt and not an error, and so does a security file without a
    // master element, as the last check shows.
    EXPECT_EQ(std::nullopt, service->findMasterPassword(home_ / "nowhere" / "settings.xml"));
    write(home_ / "y" / "settings-security.xml", "<settingsSecurity/>");
    EXPECT_EQ(std::nullopt, service->findMasterPassword(home_ / "y" / "settings.xml"));
}

// Settings whose secrets real Maven ciphered (fixtures/make-maven-settings).
TEST_F(MavenFixture, ReadsSettingsCipheredByMaven) {
    fs::path fixtures =
        fs::path(KELPFORGE_SOURCE_DIR) / "tests/core/service/maven/fixtures/real-maven";
    auto service = maven();
    // Naming the settings file selects the overload that takes a path, so the ready-made files are
    // read where they lie and the master comes from the same folder.
    auto server = service->findServerPassword(fixtures / "settings.xml", "kelpforge.127.0.0.1");
    EXPECT_EQ((Maven::Server{"kelpforge.127.0.0.1", "deployer", "repository pässword"}), server);
    // This entry has no username, which stays nullopt, and its password is 57 bytes long, so a
    // value cut short would be noticed.
    auto token = service->findServerPassword(fixtures / "settings.xml", "token-only");
    EXPECT_EQ((Maven::Server{"token-only", std::nullopt,
                             "Bearer a-long-token-that-needs-more-than-thirty-two-bytes"}),
              token);
    // Does by hand the first decryption that a server lookup depends on: the stored master opens
    // under the fixed phrase, and the clear text is what the entries were ciphered with.
    auto stored = service->findMasterPassword(fixtures / "settings.xml");
    ASSERT_TRUE(stored);
    EXPECT_EQ(
        "the master of kelpforge",
        service->decryptPassword(stored, std::string(SimpleCodec::kSettingsSecurityPassPhrase)));
}

// The word auto is replaced by a random UUID before ciphering, while other text is ciphered as
// given. The UUID can't be known beforehand, so its shape is checked after decrypting it.
TEST_F(MavenFixture, CreatePasswordCiphersAFreshValueEachTime) {
    auto service = maven();
    auto first = service->createPassword("auto", kMaster);
    auto second = service->createPassword("auto", kMaster);
    auto uuid = service->decryptPassword(first, kMaster);
    ASSERT_TRUE(uuid);
    // A version 4 UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all. The
    // first hyphen is at index 8, and the version digit 4 follows the second hyphen, at index 14.
    EXPECT_EQ(36u, uuid->size());
    EXPECT_EQ(std::string::npos, uuid->find_first_not_of("0123456789abcdef-"));
    EXPECT_EQ('-', (*uuid)[8]);
    EXPECT_EQ('4', (*uuid)[14]);
    // The clear texts are compared here, because two ciphered texts differ even for the same
    // value, as a and b show below.
    EXPECT_NE(uuid, service->decryptPassword(second, kMaster));
    auto a = service->createPassword("value", kMaster);
    auto b = service->createPassword("value", kMaster);
    EXPECT_NE(a, b);
    EXPECT_EQ("value", service->decryptPassword(a, kMaster));
    EXPECT_EQ("value", service->decryptPassword(b, kMaster));
    // An absent value stays absent, but a value without a master password is an error, even if it
    // is plain.
    EXPECT_EQ(std::nullopt, service->decryptPassword(std::nullopt, kMaster));
    EXPECT_THROW((void)service->decryptPassword("x", std::nullopt), util::InvalidArgumentError);
}

// A credential that is set prints as asterisks and an absent one as null, so a log line tells
// whether it exists without giving it away. The mask affects only the text: equality compares the
// real values.
TEST_F(MavenFixture, ServerTextFormMasksBothCredentials) {
    Maven::Server server{"id", "someone", "secret"};
    EXPECT_EQ("Maven.Server(id=id, username=***, password=***)", server.toString());
    EXPECT_EQ("Maven.Server(id=id, username=null, password=null)",
              (Maven::Server{"id", std::nullopt, std::nullopt}).toString());
    EXPECT_EQ(server, (Maven::Server{"id", "someone", "secret"}));
    EXPECT_EQ(server.hashCode(), (Maven::Server{"id", "someone", "secret"}).hashCode());
    EXPECT_NE(server, (Maven::Server{"id", "someone", std::nullopt}));
}

// One row of the creation table. The test writes neither file beforehand, so the two switches
// alone choose the target.
struct EnsureCase {
    std::string name;
    bool prefer;
    bool force;
    std::string target; // "local" or "user"
};

class MavenEnsureSettingsTest : public MavenFixture,
                                public ::testing::WithParamInterface<EnsureCase> {};

// Calls the same service twice. The first call has to create the file and log it; the second has
// to find the file and leave both its text and the log alone. The text is changed in between, as
// rewriting an identical skeleton would not be noticed.
TEST_P(MavenEnsureSettingsTest, CreatesTheSkeletonOnceAndPrivately) {
    const auto& c = GetParam();
    // The deep folder is a second missing level, so the parents have to be created as well.
    fs::path root = folder_ / "deep" / "m2";
    auto service = maven({{"kelpforge.maven.cache", root.string()},
                          {"kelpforge.maven.preferCustomSettingsXml", c.prefer ? "true" : "false"},
                          {"kelpforge.maven.forceCustomSettingsXml", c.force ? "true" : "false"}});
    fs::path expected = c.target == "local" ? root / "settings.xml" : userSettings();
    EXPECT_EQ(expected, service->ensureSettingsXml());
    EXPECT_EQ("<settings>\n  <servers>\n  </servers>\n</settings>\n\n", read(expected));
    struct stat info {};
    // Mode 0600 lets only the owner read and write a file that is meant for credentials. The mask
    // 0777 drops the file type bits kept in the same field. If stat failed, info would say nothing
    // about the file, hence the ASSERT.
    ASSERT_EQ(0, ::stat(expected.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_TRUE(logged("Created " + expected.string()));

    write(expected, "<settings>mine</settings>");
    // A new handler starts with no records, so the final check sees only what the second call
    // logs.
    handler_ = std::make_shared<support::RecordingLogHandler>();
    logger_->addHandler(handler_);
    EXPECT_EQ(expected, service->ensureSettingsXml());
    EXPECT_EQ("<settings>mine</settings>", read(expected)) << "written once";
    EXPECT_TRUE(handler_->messages().empty());
}

// Either prefer or force alone sends the new file to the cache folder; with both off it goes to
// the user's folder.
INSTANTIATE_TEST_SUITE_P(Table, MavenEnsureSettingsTest,
                         ::testing::Values(EnsureCase{"defaults", true, false, "local"},
                                           EnsureCase{"user", false, false, "user"},
                                           EnsureCase{"forced", false, true, "local"}),
                         [](const auto& info) { return info.param.name; });

// The cache path runs through a regular file, so no folder can be made there, and force pins the
// target to that path. Failing to create is an invalid state, unlike the failed lookups, which
// report an invalid argument.
TEST_F(MavenFixture, EnsureSettingsXmlReportsAFolderItCannotMake) {
    write(folder_ / "file", "x");
    auto service = maven({{"kelpforge.maven.cache", (folder_ / "file" / "m2").string()},
                          {"kelpforge.maven.forceCustomSettingsXml", "true"}});
    EXPECT_THROW((void)service->ensureSettingsXml(), util::InvalidStateError);
}

// --- request headers against a loopback repository --------------------------------------------

class MavenRepositoryTest : public MavenFixture {
protected:
    // A repository on 127.0.0.1 that redirects /moved to another host, 127.0.0.2.
    void SetUp() override {
        MavenFixture::SetUp();
        support::LoopbackServer::Options options;
        // Both addresses are loopback, but they are different hosts to the client, which is what
        // the header checks after a redirect need.
        options.host = "127.0.0.2";
        other_ = std::make_unique<support::LoopbackServer>(options);
        repository_ = std::make_unique<support::LoopbackServer>();
        // The other server has to run before the handler is set, since its address goes into the
        // Location header. The lambda copies the string, which would otherwise be gone once SetUp
        // returns.
        std::string target = other_->url("/elsewhere");
        repository_->handle([target](const support::LoopbackServer::Request& request) {
            support::LoopbackServer::Answer answer;
            // Other paths keep the default answer, which the tests expect to have status 200.
            if (request.path == "/moved") {
                answer.status = 302;
                answer.headers.emplace_back("Location", target);
            }
            return answer;
        });
    }

    void TearDown() override {
        // The client's connections go first, so the servers need not wait for them to idle out.
        if (registry_) {
            registry_->close();
            registry_.reset();
        }
        // The servers stop in the reverse order of their start, before the base fixture clears up.
        repository_.reset();
        other_.reset();
        MavenFixture::TearDown();
    }

    // The service only builds the request, with the headers that belong to the URL's host. The
    // client from the registry sends it and follows a redirect, so maven() has to be called before
    // this.
    http::HttpResponsePtr get(const Maven& service, const std::string& url) {
        auto client = registry_->get<http::HttpClientProducer>()->httpClient();
        return client->send(service.newHttpRequestFor(url).build(), http::BodyHandlers::ofString());
    }

    // Counts records at exactly WARNING; higher and lower levels don't change the sum.
    int warnings() const {
        int count = 0;
        for (const auto& record : handler_->records()) {
            count += record.getLevel() == logging::Level::WARNING ? 1 : 0;
        }
        return count;
    }

    std::unique_ptr<support::LoopbackServer> repository_;
    std::unique_ptr<support::LoopbackServer> other_;
};

TEST_F(MavenRepositoryTest, SettingsCredentialsGoToTheirHostOnly) {
    fs::path fixtures =
        fs::path(KELPFORGE_SOURCE_DIR) / "tests/core/service/maven/fixtures/real-maven";
    fs::path root = folder_ / "m2";
    write(root / "settings.xml", read(fixtures / "settings.xml"));
    write(root / "settings-security.xml", read(fixtures / "settings-security.xml"));
    auto service = maven({{"kelpforge.maven.cache", root.string()}});

    EXPECT_EQ(200, get(*service, repository_->url("/org/a.pom"))->statusCode());
    EXPECT_EQ(200, get(*service, repository_->url("/moved"))->statusCode());
    auto requests = repository_->requests();
    ASSERT_EQ(2u, requests.size());
    // An entry with both parts is sent in the Basic form: username and password joined by a colon,
    // then Base64. The ä also checks that characters outside ASCII survive decryption and
    // encoding.
    std::string basic = "Basic " + util::Base64::encode("deployer:repository pässword");
    EXPECT_EQ(basic, requests[0].header("Authorization"));
    EXPECT_EQ(basic, requests[1].header("Authorization"));
    auto redirected = other_->requests();
    // Proves that the redirect was followed; otherwise the missing header could simply mean that
    // no request arrived.
    ASSERT_EQ(1u, redirected.size());
    EXPECT_EQ(std::nullopt, redirected[0].header("Authorization"));

    // Over plain http: one warning for the host, however many requests.
    EXPECT_EQ(1, warnings());
    EXPECT_TRUE(logged("Credentials for 127.0.0.1 are sent over plain http: they travel "
                       "unencrypted"));
    // The warning may name the host, but no message may hold either half of the credentials.
    for (const auto& message : handler_->messages()) {
        EXPECT_EQ(std::string::npos, message.find("pässword")) << message;
        EXPECT_EQ(std::string::npos, message.find("deployer")) << message;
    }
}

// The settings have an entry for the same host, yet only the configured header goes out: it takes
// the place of the entry and isn't added to it. The header name ends at the first space, so the
// value is a token.
TEST_F(MavenRepositoryTest, AConfiguredHeaderReplacesTheSettingsAndStaysWithItsHost) {
    write(userSettings(), settingsXml(server("kelpforge.127.0.0.1", std::nullopt, "raw")));
    auto service = maven(
        {{"kelpforge.maven.repositories.httpHeaders", "127.0.0.1=X-Repository-Token a token"}});
    EXPECT_EQ(200, get(*service, repository_->url("/moved"))->statusCode());
    auto requests = repository_->requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("a token", requests[0].header("X-Repository-Token"));
    EXPECT_EQ(std::nullopt, requests[0].header("Authorization"));
    auto redirected = other_->requests();
    ASSERT_EQ(1u, redirected.size());
    EXPECT_EQ(std::nullopt, redirected[0].header("X-Repository-Token"));
}

TEST_F(MavenRepositoryTest, AServerWithoutUserNameSendsItsPasswordAsTheWholeHeader) {
    write(userSettings(), settingsXml(server("kelpforge.127.0.0.1", std::nullopt, "Bearer xyz")));
    // Needed although the password is plain, because an entry with a password fails when there is
    // no master.
    write(userSettings().parent_path() / "settings-security.xml", securityXml(kMaster));
    auto service = maven();
    EXPECT_EQ(200, get(*service, repository_->url("/a"))->statusCode());
    EXPECT_EQ("Bearer xyz", repository_->requests().at(0).header("Authorization"));
}

// The credential lookup finds no settings file and fails inside the service, but the request still
// has to go out, just without the header.
TEST_F(MavenRepositoryTest, NoSettingsMeansNoCredentialsAndNoWarning) {
    auto service = maven();
    EXPECT_EQ(200, get(*service, repository_->url("/a"))->statusCode());
    EXPECT_EQ(std::nullopt, repository_->requests().at(0).header("Authorization"));
    EXPECT_EQ(0, warnings());
    bool finest = false;
    for (const auto& record : handler_->records()) {
        // The lookup's error text begins with No and must appear at this level. A record without a
        // message counts as empty text and doesn't match.
        finest = finest || (record.getLevel() == logging::Level::FINEST &&
                            record.getMessage().value_or("").starts_with("No "));
    }
    EXPECT_TRUE(finest) << "the failed lookup is logged at FINEST";
}

} // namespace
} // namespace kelpforge::core::service::maven
