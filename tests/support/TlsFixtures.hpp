#pragma once

#include <filesystem>
#include <string>

namespace kelpforge::support {

// Certificates and keys made with the openssl command at test time (once a day, shared by the
// test processes): two unrelated certificate authorities, server certificates for 127.0.0.1 (one
// per authority) and for a wrong name, and client certificates with their keys in four forms.
//
// Files: ca.pem, other-ca.pem, server.pem, server.key, wrong-name.pem, other-server.pem,
// client-rsa.pem with client-rsa-pkcs1.key and client-rsa-pkcs8.key, client-ec.pem with
// client-ec-sec1.key and client-ec-pkcs8.key, other-client.pem (the EC client key, signed by the
// other authority).
class TlsFixtures {
public:
    static const TlsFixtures& get();

    std::filesystem::path path(const std::string& name) const { return folder_ / name; }
    std::string read(const std::string& name) const;
    const std::filesystem::path& folder() const { return folder_; }

    // Runs the shell lines `steps` in `folder`, where they may call
    // `ca <name> <common name>` (an EC authority: <name>.pem, <name>.key) and
    // `sign <name> <key> <common name> <extensions, printf escapes> <ca name>` (<name>.pem); the
    // script and its log are <name>.sh and <name>.log there.
    static void runOpenssl(const std::filesystem::path& folder, const std::string& name,
                           const std::string& steps);

    TlsFixtures(const TlsFixtures&) = delete;
    TlsFixtures& operator=(const TlsFixtures&) = delete;

private:
    TlsFixtures();
    std::filesystem::path folder_;
};

} // namespace kelpforge::support
