#include "support/TlsFixtures.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace kelpforge::support {

namespace {

constexpr const char* kScript = R"sh(set -e
exec >openssl.log 2>&1
ca() {
  openssl ecparam -name prime256v1 -genkey -noout -out "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 2 -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
# sign <name> <key> <subject> <extensions> <ca>
sign() {
  openssl req -new -key "$2" -subj "/CN=$3" -out "$1.csr"
  printf '%b' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$5.pem" -CAkey "$5.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 2 -out "$1.pem" -extfile "$1.ext"
}
ca ca kelpforge-test-ca
ca other-ca kelpforge-other-ca
openssl ecparam -name prime256v1 -genkey -noout -out server.key
sign server server.key 127.0.0.1 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' ca
sign wrong-name server.key wrong.example 'subjectAltName=DNS:wrong.example\nextendedKeyUsage=serverAuth\n' ca
sign other-server server.key 127.0.0.1 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' other-ca
openssl genrsa -traditional -out client-rsa-pkcs1.key 2048
openssl pkey -in client-rsa-pkcs1.key -out client-rsa-pkcs8.key
sign client-rsa client-rsa-pkcs1.key kelpforge-rsa-client 'extendedKeyUsage=clientAuth\n' ca
openssl ecparam -name prime256v1 -genkey -noout -out client-ec-sec1.key
openssl pkey -in client-ec-sec1.key -out client-ec-pkcs8.key
sign client-ec client-ec-sec1.key kelpforge-ec-client 'extendedKeyUsage=clientAuth\n' ca
sign other-client client-ec-sec1.key kelpforge-other-client 'extendedKeyUsage=clientAuth\n' other-ca
)sh";

} // namespace

const TlsFixtures& TlsFixtures::get() {
    static const TlsFixtures fixtures;
    return fixtures;
}

TlsFixtures::TlsFixtures() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kelpforge-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("can't create a folder for the TLS fixtures");
    }
    folder_ = pattern;
    std::ofstream(folder_ / "make.sh") << kScript;
    std::string command = "cd '" + folder_.string() + "' && sh ./make.sh";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("openssl failed to make the TLS fixtures, see " +
                                 (folder_ / "openssl.log").string());
    }
}

TlsFixtures::~TlsFixtures() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string TlsFixtures::read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    if (!in) {
        throw std::runtime_error("no TLS fixture " + name);
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace kelpforge::support
