/*
 * Puts a ciphered settings file and its security file into the test's home folder, then runs three
 * credential placeholders through the substitutor from the service's registry. The third asks for
 * the username of an entry that has only a password, so the text after :- is used.
 */
#include "MavenFixture.hpp"

#include "core/lang/placeholder/SubstitutorProducer.hpp"

namespace kelpforge::core::service::maven {
namespace {

// Settings that Maven itself ciphered: the placeholder functions get the clear credentials, and the
// Maven log shows neither.
TEST_F(MavenFixture, CredentialPlaceholdersReadTheSettingsThroughTheMavenClient) {
    fs::path fixtures =
        fs::path(KELPFORGE_SOURCE_DIR) / "tests/core/service/maven/fixtures/real-maven";
    for (const char* file : {"settings.xml", "settings-security.xml"}) {
        fs::create_directories(home_ / ".m2");
        fs::copy_file(fixtures / file, home_ / ".m2" / file);
    }
    maven();
    auto engine = registry_->get<lang::placeholder::SubstitutorProducer>()->substitutor();
    EXPECT_EQ("deployer/repository pässword/none",
              engine->replace("{{kelpforge-maven-server-username:kelpforge.127.0.0.1}}/"
                              "{{kelpforge-maven-server-password:kelpforge.127.0.0.1}}/"
                              "{{kelpforge-maven-server-username:token-only:-none}}"));
    // Checked after the replacement, when the password has been decrypted and could have been
    // logged.
    for (const auto& message : handler_->messages()) {
        EXPECT_EQ(std::string::npos, message.find("pässword")) << message;
    }
}

} // namespace
} // namespace kelpforge::core::service::maven
