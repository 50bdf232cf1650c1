#include "tools/codec/simple/SimpleCodec.hpp"

#include "core/util/Base64.hpp"
#include "support/LoopbackServer.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kelpforge::tools::codec::simple {
namespace {

namespace fs = std::filesystem;
using kelpforge::support::LoopbackServer;

// Real Maven deciphers what we cipher: it deploys a file to a loopback repository with the
// credentials of a settings.xml whose password, and the master password in
// settings-security.xml, are ciphered by SimpleCodec. The repository sees the clear password in
// Maven's Basic header. Needs mvn and the Debian Maven repository (its deploy plugin).
TEST(MavenReadsOurValuesTest, MavenSendsTheClearPasswordOfOurCipheredSettings) {
    const fs::path debianRepository = "/usr/share/maven-repo";
    if (std::system("command -v mvn >/dev/null 2>&1") != 0 ||
        !fs::exists(debianRepository / "org/apache/maven/plugins/maven-deploy-plugin")) {
        GTEST_SKIP() << "mvn or its deploy plugin (libmaven-deploy-plugin-java) is not installed";
    }
    support::TemporaryFolder temporary("mvn");
    const fs::path& home = temporary.path();
    fs::create_directories(home / ".m2");

    // Values of more than 32 bytes: their ciphered forms are longer than one RFC 2045 line.
    const std::string master = "a master password long enough for two Base64 lines ✓";
    const std::string password = "a pässword of the deployer, forty bytes+";
    auto cipheredMaster =
        SimpleCodec(SimpleCodecConfiguration(std::string(SimpleCodec::kSettingsSecurityPassPhrase)))
            .encrypt(master);
    auto cipheredPassword = SimpleCodec(SimpleCodecConfiguration(master)).encrypt(password);
    std::ofstream(home / ".m2" / "settings-security.xml")
        << "<settingsSecurity><master>" << cipheredMaster << "</master></settingsSecurity>\n";
    std::ofstream(home / ".m2" / "settings.xml")
        << "<settings><servers><server><id>kelpforge-test</id><username>deployer</username>"
        << "<password>" << cipheredPassword << "</password></server></servers>"
        << "<mirrors><mirror><id>debian</id><mirrorOf>*</mirrorOf><url>file://"
        << debianRepository.string() << "</url></mirror></mirrors></settings>\n";
    std::ofstream(home / "artifact.txt") << "content\n";

    LoopbackServer repository;
    repository.handle([](const LoopbackServer::Request& request) {
        LoopbackServer::Answer answer;
        answer.status = request.method == "PUT" ? 201 : 404;
        return answer;
    });
    std::string command =
        "cd '" + home.string() + "' && mvn -B -q -Duser.home='" + home.string() +
        "' -Dmaven.repo.local='" + (home / "repository").string() +
        "' org.apache.maven.plugins:maven-deploy-plugin:3.0.0:deploy-file -Dfile=artifact.txt "
        "-DgroupId=org.example -DartifactId=demo -Dversion=1.0 -Dpackaging=txt "
        "-DgeneratePom=false -DrepositoryId=kelpforge-test -Durl=" +
        repository.url("/repository") + " >'" + (home / "mvn.log").string() + "' 2>&1";
    int status = std::system(command.c_str());
    std::ifstream logFile(home / "mvn.log");
    std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    ASSERT_EQ(0, WEXITSTATUS(status)) << log;

    std::string expected = "Basic " + core::util::Base64::encode("deployer:" + password);
    int puts = 0;
    for (const auto& request : repository.requests()) {
        if (request.method == "PUT") {
            ++puts;
            EXPECT_EQ(expected, request.header("Authorization")) << request.path;
        }
    }
    EXPECT_GT(puts, 0);
}

} // namespace
} // namespace kelpforge::tools::codec::simple
