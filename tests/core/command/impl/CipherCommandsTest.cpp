/*
 * Tests the commands that cipher and decipher values and Maven passwords, mostly by running the
 * tool and reading its result from the captured log. Ciphered text is salted and differs each
 * time, so tests decipher it, with the tool or with SimpleCodec, and compare the clear text.
 * Passwords form a chain: a fixed pass phrase ciphers the master password in
 * settings-security.xml, and the master password ciphers server passwords, so that file must exist
 * before cipher-password can work. Where mvn is installed, Maven itself ciphers or reads the same
 * values in the fixture's private home.
 */
#include "AuthoringFixture.hpp"

#include "core/command/impl/AuthoringFiles.hpp"
#include "core/command/impl/CipherCommand.hpp"
#include "core/command/impl/DecipherCommand.hpp"
#include "core/command/impl/MavenMasterPasswordCommand.hpp"
#include "core/command/impl/MavenServerPasswordCommand.hpp"
#include "core/util/Base64.hpp"
#include "core/util/Errors.hpp"
#include "support/LoopbackServer.hpp"
#include "tools/codec/simple/SimpleCodec.hpp"

#include <regex>
#include <sys/stat.h>

namespace kelpforge::core::command::impl {
namespace {

using tools::codec::simple::SimpleCodec;
using tools::codec::simple::SimpleCodecConfiguration;

using CipherCommandsTest = AuthoringFixture;

// The last log message of a run, which for these commands is their result.
std::string result(const std::string& out) {
    // Takes what follows the last log prefix, so a result must not contain "] " itself. Without a
    // prefix the whole output counts as the result.
    auto at = out.rfind("] ");
    std::string text = at == std::string::npos ? out : out.substr(at + 2);
    // Only line breaks at the end are dropped, so a result of several lines keeps its inner ones.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

TEST_F(CipherCommandsTest, ciphersAndDeciphersThroughTheTool) {
    // The blanks and the line break around the value don't survive the round trip: it comes back
    // below as "my value".
    auto first = run({"cipher", "--masterPassword", "m4ster", "--value", "  my value \n"}, folder_);
    auto second =
        run({"cipher", "--masterPassword", "m4ster", "--value", "  my value \n"}, folder_);
    ASSERT_EQ(0, first.status) << first.err;
    ASSERT_EQ(0, second.status) << second.err;
    std::string ciphered = result(first.out);
    ASSERT_TRUE(ciphered.starts_with("{") && ciphered.ends_with("}")) << ciphered;
    EXPECT_NE(ciphered, result(second.out)) << "a fresh salt every time";
    // The two texts differ, yet each deciphers with the master password alone, as the salt travels
    // inside the text.
    for (const auto& text : {ciphered, result(second.out)}) {
        auto back = run({"decipher", "--masterPassword", "m4ster", "--value", text}, folder_);
        ASSERT_EQ(0, back.status) << back.err;
        EXPECT_EQ("my value", result(back.out));
    }
    // Secrets kept off the command line: from the environment, or a properties file.
    auto fromEnvironment = run(
        {"cipher"}, folder_,
        {{"KELPFORGE_CIPHER_MASTERPASSWORD", "m4ster"}, {"KELPFORGE_CIPHER_VALUE", "env value"}});
    ASSERT_EQ(0, fromEnvironment.status) << fromEnvironment.err;
    // The key is the option's full name with its command, and the environment variables above
    // follow the same pattern in upper case: kelpforge.cipher.value is KELPFORGE_CIPHER_VALUE. The
    // file is named relative to the folder the tool runs in.
    write(folder_ / "secrets.properties", "kelpforge.decipher.masterPassword=m4ster\n");
    auto fromFile = run(
        {"decipher", "--config-file", "secrets.properties", "--value", result(fromEnvironment.out)},
        folder_);
    ASSERT_EQ(0, fromFile.status) << fromFile.err;
    EXPECT_EQ("env value", result(fromFile.out));

    // Text without braces doesn't count as ciphered and is returned unchanged.
    auto plain = run({"decipher", "--masterPassword", "m4ster", "--value", "no braces"}, folder_);
    EXPECT_EQ("no braces", result(plain.out));
    // A wrong master password has to end in a failure status, and the error text must not show the
    // clear value.
    auto wrong = run({"decipher", "--masterPassword", "other", "--value", ciphered}, folder_);
    EXPECT_EQ(1, wrong.status);
    EXPECT_EQ(std::string::npos, wrong.err.find("my value"));
}

// The decipher form cipher's description gives, pasted into a recipe with what cipher printed
// (a value in braces, of two Base64 lines' length), yields the clear value.
TEST_F(CipherCommandsTest, theSuggestedDecipherFormWorksInARecipe) {
    // These 61 characters alone would need 84 in Base64, more than the 76 of a MIME line, even
    // before ciphering adds anything.
    const std::string clear = "a value long enough for a ciphered text of more than one line";
    auto ciphered = run({"cipher", "--masterPassword", "m4ster", "--value", clear}, folder_);
    ASSERT_EQ(0, ciphered.status) << ciphered.err;
    write(
        folder_ / "bundle/kelpforge/manifest.json",
        R"({"alveoli":[{"name":"app","descriptors":[{"name":"secret.yaml","interpolate":true}]}]})");
    // In the nested form the master password is itself a placeholder, filled from the -D option
    // below, while the literal form has it written in place. The ciphered text ends with a brace,
    // so three closing braces follow each other and the parser has to pair them correctly.
    write(folder_ / "bundle/kelpforge/kubernetes/secret.yaml",
          "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app\ndata:\n"
          "  nested: \"{{kelpforge-decipher:{{my.master.password}}," +
              result(ciphered.out) + "}}\"\n  literal: \"{{kelpforge-decipher:m4ster," +
              result(ciphered.out) + "}}\"\n");
    auto processed = run({"process", "--from", "bundle", "--alveolus", "app", "--output",
                          "rendered", "-Dmy.master.password=m4ster"},
                         folder_);
    ASSERT_EQ(0, processed.status) << processed.err;
    std::string rendered = read(folder_ / "rendered/secret.yaml");
    // The descriptor is rendered as compact JSON although its name ends in yaml, hence the quoted
    // key and no blank after the colon.
    EXPECT_NE(std::string::npos, rendered.find("\"nested\":\"" + clear + "\"")) << rendered;
    EXPECT_NE(std::string::npos, rendered.find("\"literal\":\"" + clear + "\"")) << rendered;
}

TEST_F(CipherCommandsTest, refusesAMissingValueOrMasterPassword) {
    // Each map sets one of the two required options, so either one missing on its own has to be
    // refused.
    for (const auto& settings : std::vector<std::map<std::string, std::string>>{
             {{"kelpforge.cipher.value", "v"}}, {{"kelpforge.cipher.masterPassword", "m"}}}) {
        EXPECT_THROW(command<CipherCommand>(settings)->execute(), util::InvalidArgumentError);
    }
    try {
        command<DecipherCommand>({{"kelpforge.decipher.masterPassword", "m"}})->execute();
        FAIL();
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_STREQ("Missing master password or value to decipher, ensure both are set.",
                     e.what());
    }
    // The recorder from the first CipherCommand stays attached for the second, so this covers both
    // refusals: neither logged anything.
    EXPECT_TRUE(messages(CipherCommand::kClassName).empty());
}

TEST_F(CipherCommandsTest, createsTheMasterPasswordOnceAndCiphersServerPasswordsWithIt) {
    // Where Maven reads it, though the settings file goes into the local repository folder.
    fs::path security = home_ / ".m2/settings-security.xml";
    // No master password exists yet, so the command has to fail and say which file it looked for
    // and which command creates it.
    auto before = run({"cipher-password"}, folder_);
    EXPECT_EQ(1, before.status);
    EXPECT_NE(std::string::npos,
              before.err.find(security.string() +
                              " does not exist, ensure to call create-master-password command "
                              "first."))
        << before.err;

    auto created = run({"create-master-password", "--password", "the master"}, folder_);
    ASSERT_EQ(0, created.status) << created.err;
    std::string text = read(security);
    std::smatch match;
    // regex_match has to cover the whole file, so nothing may stand before or after the element.
    // The group captures the ciphered value together with its braces.
    ASSERT_TRUE(std::regex_match(text, match,
                                 std::regex("<settingsSecurity>\n  <master>(\\{[^}]+\\})</master>\n"
                                            "</settingsSecurity>\n")))
        << text;
    std::string master = match[1];
    EXPECT_EQ("the master", SimpleCodec(SimpleCodecConfiguration(
                                            std::string(SimpleCodec::kSettingsSecurityPassPhrase)))
                                .decrypt(master));
    auto messages = logMessages(created.out);
    EXPECT_NE(messages.end(),
              std::find(messages.begin(), messages.end(), "Created " + security.string()));
    struct stat info {};
    ASSERT_EQ(0, ::stat(security.c_str(), &info));
    // Only the owner may read and write the file. The mask drops the file type bits that st_mode
    // holds as well.
    EXPECT_EQ(0600u, info.st_mode & 0777u);

    // Creating it again is no error: the status is 0, a message says it was skipped, and the file
    // stays as it was. A new master password would leave server passwords ciphered under the old
    // one undecipherable.
    auto twice = run({"create-master-password", "--password", "another"}, folder_);
    EXPECT_EQ(0, twice.status);
    EXPECT_NE(std::string::npos, twice.err.find(security.string() + " already exists, skipping"))
        << twice.err;
    EXPECT_EQ(text, read(security));

    auto server = run({"cipher-password", "--password", "s3rver", "-Duser.name=deployer"}, folder_);
    ASSERT_EQ(0, server.status) << server.err;
    // The path becomes part of a regular expression, so its special characters are escaped first.
    // In the replacement $& stands for the matched character, which turns .m2 into \.m2.
    std::regex entry("You can add this server in " +
                     std::regex_replace((home_ / ".m2/repository/settings.xml").string(),
                                        std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                     ":\n\n    <server>\n      <id>my-server</id>\n      <username>deployer"
                     "</username>\n      <password>(\\{[^}]+\\})</password>\n    </server>\n\n");
    ASSERT_TRUE(std::regex_search(server.out, match, entry)) << server.out;
    // Deciphers with the clear master password, which works only if the command first deciphered
    // the one in the file instead of using its ciphered text as the key.
    EXPECT_EQ("s3rver", SimpleCodec(SimpleCodecConfiguration(std::string("the master")))
                            .decrypt(std::string(match[1])));
}

TEST_F(CipherCommandsTest, cipherPasswordNeedsAMasterElementAndDefaultsTheUserName) {
    // Here the security file lies beside a settings.xml in the local repository folder, and the
    // command is expected to read that one, not the one directly under .m2 as in the test above.
    fs::path security = write(home_ / ".m2/repository/settings.xml", "<settings/>").parent_path() /
                        "settings-security.xml";
    // The master element is never closed, so no complete element can be found, and the error has
    // to name the file that was read.
    write(security, "<settingsSecurity><master>{abc}</settingsSecurity>");
    try {
        command<MavenServerPasswordCommand>({})->execute();
        FAIL();
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_EQ("Can't find master password in " + security.string(), e.what());
    }

    auto master =
        SimpleCodec(SimpleCodecConfiguration(std::string(SimpleCodec::kSettingsSecurityPassPhrase)))
            .encrypt("m");
    // The line breaks and blanks around the value have to be stripped before it can be deciphered,
    // as they may be there when the file was formatted by hand.
    write(security, "<settingsSecurity>\n  <master>\n  " + master +
                        "  \n</master>\n"
                        "</settingsSecurity>\n");
    // The fallback name shows only while user.name is unset. The value is saved and put back by
    // hand, because the fixture only removes keys and doesn't restore their earlier values.
    auto saved = configuration::ProcessSettings::get("user.name");
    configuration::ProcessSettings::remove("user.name");
    // The local variable hides the member function of the same name from its own initializer on,
    // so this-> is required.
    auto command = this->command<MavenServerPasswordCommand>({});
    std::string ciphered = command->cipherPassword();
    if (saved) {
        configuration::ProcessSettings::set("user.name", *saved);
    }
    // The password is random when none is given, so its length is all that can be compared.
    EXPECT_EQ(36u,
              SimpleCodec(SimpleCodecConfiguration(std::string("m"))).decrypt(ciphered)->size())
        << "auto ciphers a random identifier";
    auto logged = messages(MavenServerPasswordCommand::kClassName);
    ASSERT_EQ(1u, logged.size());
    EXPECT_NE(std::string::npos, logged[0].find("      <username>user</username>\n"));
    // The word auto asks for a made-up password and must not appear in the suggested entry as if
    // it were the password.
    EXPECT_EQ(std::string::npos, logged[0].find("auto"));
}

TEST_F(CipherCommandsTest, neverReplacesASettingsSecurityFileThatAppearsMeanwhile) {
    fs::path target = folder_ / "settings-security.xml";
    write(target, "theirs");
    // The file is there before the call, which is what createExclusive() meets when another
    // process has made it after an earlier check.
    EXPECT_THROW(AuthoringFiles::createExclusive(target, "ours", 0600), util::IoError);
    EXPECT_EQ("theirs", read(target));
    // Comparing the whole folder also finds leftovers under unexpected names. No run() comes
    // before it, so there is no out.txt or err.txt, and the empty home isn't listed because tree()
    // collects files only.
    EXPECT_EQ((std::map<std::string, std::string>{{"settings-security.xml", "theirs"}}),
              tree(folder_))
        << "no temporary file left";
}

bool mavenPresent() {
    // command -v is the shell's own lookup and succeeds when mvn is found on the PATH, without
    // starting Maven.
    return std::system("command -v mvn >/dev/null 2>&1") == 0;
}

// Runs mvn with the private home; its ciphered output alone (Maven may colour it even in batch
// mode).
std::pair<int, std::string> mvn(const fs::path& folder, const fs::path& home,
                                const std::string& arguments) {
    auto quoted = [](const std::string& text) {
        std::string out = "'";
        for (char c : text) {
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return out + "'";
    };
    // HOME alone isn't enough: on Linux Java takes user.home from the account's entry, so the
    // property is passed as well. Both output streams go to mvn.txt, where a caller can still read
    // them in full.
    std::string command = "cd " + quoted(folder.string()) + " && HOME=" + quoted(home.string()) +
                          " mvn -B -q " + quoted("-Duser.home=" + home.string()) + " " + arguments +
                          " >" + quoted((folder / "mvn.txt").string()) + " 2>&1";
    int status = std::system(command.c_str());
    std::string out = AuthoringFixture::read(folder / "mvn.txt");
    std::smatch braced;
    // Takes the first pair of braces that holds nothing but Base64 characters and line breaks,
    // leaving colour codes outside. Without a match the full output is returned, which then serves
    // as the failure text in the assertions.
    if (std::regex_search(out, braced, std::regex("\\{[A-Za-z0-9+/=\r\n]+\\}"))) {
        out = braced[0];
    }
    return {WEXITSTATUS(status), out};
}

// Real Maven reads the settings-security.xml we create: it ciphers a server password with the
// master password it finds there, which we decipher with the master password we chose.
TEST_F(CipherCommandsTest, mavenAcceptsTheMasterPasswordWeCreate) {
    if (!mavenPresent()) {
        GTEST_SKIP() << "mvn is not installed";
    }
    // With the default options: Maven looks in ~/.m2/settings-security.xml.
    auto created = run({"create-master-password", "--password", "master of the build"}, folder_);
    ASSERT_EQ(0, created.status) << created.err;
    ASSERT_TRUE(fs::exists(home_ / ".m2/settings-security.xml"));
    // The ä takes two bytes in UTF-8, so the comparison at the end also covers text outside ASCII.
    auto [status, ciphered] =
        mvn(folder_, home_, "--encrypt-password " + quoted("server pässword"));
    ASSERT_EQ(0, status) << ciphered;
    auto back =
        run({"decipher", "--masterPassword", "master of the build", "--value", ciphered}, folder_);
    ASSERT_EQ(0, back.status) << back.err;
    EXPECT_EQ("server pässword", result(back.out));
}

// A server password of 40 bytes, ciphered by cipher-password under the master password that
// create-master-password made, authenticates Maven's deploy-file: the repository sees the clear
// password in Maven's Basic header. Needs mvn and the Debian Maven repository (deploy plugin).
TEST_F(CipherCommandsTest, mavenDeploysWithTheServerPasswordWeCipher) {
    const fs::path debianRepository = "/usr/share/maven-repo";
    if (!mavenPresent() ||
        !fs::exists(debianRepository / "org/apache/maven/plugins/maven-deploy-plugin")) {
        GTEST_SKIP() << "mvn or its deploy plugin (libmaven-deploy-plugin-java) is not installed";
    }
    // Also contains an apostrophe, so the value has to pass the shell quoting unharmed on its way
    // to the tool.
    const std::string password = "forty bytes of a deployer's password: ok";
    // Pins the length, so that editing the text can't quietly change what the check for a single
    // line covers.
    ASSERT_EQ(40U, password.size());
    // No password is given, and the test needn't know the one chosen, since both cipher-password
    // and Maven get it from the file.
    ASSERT_EQ(0, run({"create-master-password"}, folder_).status);
    auto server = run({"cipher-password", "--password", password}, folder_);
    ASSERT_EQ(0, server.status) << server.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(server.out, match, std::regex("<password>(\\{[^<]+\\})")))
        << server.out;
    std::string ciphered = match[1];
    EXPECT_EQ(std::string::npos, ciphered.find_first_of("\r\n")) << "one line, as Maven writes it";

    // The server id must equal the repositoryId passed to deploy-file, as Maven looks up the
    // credentials by it. The mirror of * makes Maven fetch its plugins from the local Debian
    // folder instead of the network.
    write(home_ / ".m2/settings.xml",
          "<settings><servers><server><id>loopback</id><username>deployer</username><password>" +
              ciphered +
              "</password></server></servers><mirrors><mirror><id>debian</id><mirrorOf>*"
              "</mirrorOf><url>file://" +
              debianRepository.string() + "</url></mirror></mirrors></settings>\n");
    write(folder_ / "artifact.txt", "content\n");
    support::LoopbackServer repository;
    repository.handle([](const support::LoopbackServer::Request& request) {
        support::LoopbackServer::Answer answer;
        // Uploads are accepted with 201, while reads get 404, so the repository looks empty to
        // Maven.
        answer.status = request.method == "PUT" ? 201 : 404;
        return answer;
    });
    auto [status, out] =
        mvn(folder_, home_,
            "-Dmaven.repo.local=" + quoted((folder_ / "repository").string()) +
                " org.apache.maven.plugins:maven-deploy-plugin:3.0.0:deploy-file "
                "-Dfile=artifact.txt -DgroupId=org.example -DartifactId=demo -Dversion=1.0 "
                "-Dpackaging=txt -DgeneratePom=false -DrepositoryId=loopback -Durl=" +
                repository.url("/repository"));
    // The returned text may have been cut down to a value in braces, so the failure message reads
    // the full log from the file.
    ASSERT_EQ(0, status) << read(folder_ / "mvn.txt");
    int puts = 0;
    for (const auto& request : repository.requests()) {
        if (request.method == "PUT") {
            ++puts;
            // A Basic header is the Base64 form of user:password. It can match only if Maven
            // deciphered the server password correctly; the ciphered text sent as it stands would
            // give another header.
            EXPECT_EQ("Basic " + util::Base64::encode("deployer:" + password),
                      request.header("Authorization"))
                << request.path;
        }
    }
    // Without any upload the loop above would have checked nothing, so at least one is required.
    EXPECT_GT(puts, 0);
}

// We read what Maven ciphers: a master password (under the scheme's pass phrase) and a server
// password under it, ciphered now when Maven is here, else the values it ciphered once.
TEST_F(CipherCommandsTest, decipherAndCipherPasswordReadWhatMavenCiphered) {
    // Both literals have to be the texts that the stored values were ciphered from, because the
    // branch without Maven compares against them too.
    std::string master = "kelpforge master ✓ 42";
    std::string password = "secret";
    std::string cipheredMaster;
    std::string cipheredPassword;
    if (mavenPresent()) {
        auto [status, text] = mvn(folder_, home_, "--encrypt-master-password " + quoted(master));
        ASSERT_EQ(0, status) << text;
        cipheredMaster = text;
        // Written before the next mvn call, which takes the master password from this file to
        // cipher the server password.
        write(home_ / ".m2/settings-security.xml", "<settingsSecurity>\n  <master>" +
                                                       cipheredMaster +
                                                       "</master>\n</settingsSecurity>\n");
        auto [passwordStatus, passwordText] =
            mvn(folder_, home_, "--encrypt-password " + quoted(password));
        ASSERT_EQ(0, passwordStatus) << passwordText;
        cipheredPassword = passwordText;
    } else {
        std::istringstream lines(read(fs::path(KELPFORGE_SOURCE_DIR) /
                                      "tests/tools/codec/simple/fixtures/maven-values.tsv"));
        std::string line;
        // The first line holds the ciphered master password in its last column, after the last
        // tab.
        std::getline(lines, line);
        cipheredMaster = line.substr(line.rfind('\t') + 1);
        // Reads past the second line; the ciphered server password is in the third.
        std::getline(lines, line);
        std::getline(lines, line);
        cipheredPassword = line.substr(line.rfind('\t') + 1);
        write(home_ / ".m2/settings-security.xml", "<settingsSecurity>\n  <master>" +
                                                       cipheredMaster +
                                                       "</master>\n</settingsSecurity>\n");
    }
    // The pass phrase takes the place of the master password here, because it is what a master
    // password is ciphered under.
    auto clearMaster =
        run({"decipher", "--masterPassword", std::string(SimpleCodec::kSettingsSecurityPassPhrase),
             "--value", cipheredMaster},
            folder_);
    ASSERT_EQ(0, clearMaster.status) << clearMaster.err;
    EXPECT_EQ(master, result(clearMaster.out));
    auto clearPassword =
        run({"decipher", "--masterPassword", master, "--value", cipheredPassword}, folder_);
    ASSERT_EQ(0, clearPassword.status) << clearPassword.err;
    EXPECT_EQ(password, result(clearPassword.out));

    // cipher-password reads the master password from the file Maven's value went into.
    auto server = run(
        {"cipher-password", "--password", "p", "-Dkelpforge.maven.preferCustomSettingsXml=false"},
        folder_);
    ASSERT_EQ(0, server.status) << server.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(server.out, match, std::regex("<password>(\\{[^}]+\\})")));
    // The command was given only the file with Maven's ciphered value, so a match here shows that
    // it deciphered that value to the same clear master password.
    EXPECT_EQ("p", SimpleCodec(SimpleCodecConfiguration(master)).decrypt(std::string(match[1])));
}

} // namespace
} // namespace kelpforge::core::command::impl
