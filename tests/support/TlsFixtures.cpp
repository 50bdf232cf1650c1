/*
 * Builds a set of test certificates by running openssl in a shell, and hands out the paths and
 * contents of its files. The first get() in a process finds or builds the folder, and later calls
 * reuse it. Between processes, a file named done marks a complete set and a file lock lets one
 * process build at a time.
 */
#include "support/TlsFixtures.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace kelpforge::support {

namespace fs = std::filesystem;

namespace {

// ca <name> <common name>
constexpr const char* kSteps = R"sh(set -e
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
)sh";

// The order matters: sign reads the authority's .pem and .key and the subject's key, so those are
// made first. The three server certificates share server.key. The \n stays two characters in this
// raw string, and the printf in sign turns it into a line break.
constexpr const char* kFixedSet = R"sh(ca ca kelpforge-test-ca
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

// If the constructor throws, the static stays unset and the next call tries again.
const TlsFixtures& TlsFixtures::get() {
    static const TlsFixtures fixtures;
    return fixtures;
}

// One set per user and day, shared by the test processes (CTest runs each test in its own): made
// once under a lock, in a staging folder renamed into place, and never changed afterwards. The
// certificates live two days; sets older than three days are removed when a new one is made.
TlsFixtures::TlsFixtures() {
    fs::path temp = fs::temp_directory_path();
    std::string user = std::to_string(::getuid());
    std::time_t now = std::time(nullptr);
    // The day is in UTC, so processes with different time zones agree on the folder.
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", std::gmtime(&now));
    std::string prefix = "kelpforge-tls-" + user + "-";
    folder_ = temp / (prefix + day);
    if (fs::exists(folder_ / "done")) {
        return;
    }
    int lock = ::open((temp / ("kelpforge-tls-" + user + ".lock")).c_str(), O_CREAT | O_RDWR, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        throw std::runtime_error("can't lock the TLS fixtures");
    }
    // Closing the descriptor gives up the lock on every way out, exceptions included.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    // Another process may have finished the set while this one waited for the lock.
    if (fs::exists(folder_ / "done")) {
        return;
    }
    std::string pattern = (temp / (prefix + "staging-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("can't create a folder for the TLS fixtures");
    }
    fs::path staging = pattern;
    runOpenssl(staging, "make", kFixedSet);
    // Written last: runOpenssl throws on failure, so an incomplete set never gets the mark.
    std::ofstream(staging / "done") << day;
    std::error_code ignored;
    // A rename can't replace a folder that has files in it, so one without the done mark is
    // cleared first.
    fs::remove_all(folder_, ignored);
    fs::rename(staging, folder_);
    for (const auto& entry : fs::directory_iterator(temp, ignored)) {
        std::string name = entry.path().filename().string();
        // The prefix ends in a dash, so the lock file doesn't match it, while leftover staging
        // folders do.
        if (name.rfind(prefix, 0) == 0 && entry.path() != folder_ &&
            fs::last_write_time(entry.path(), ignored) <
                fs::file_time_type::clock::now() - std::chrono::hours(72)) {
            fs::remove_all(entry.path(), ignored);
        }
    }
}

void TlsFixtures::runOpenssl(const fs::path& folder, const std::string& name,
                             const std::string& steps) {
    fs::path script = folder / (name + ".sh");
    // The set -e in kSteps ends the script at the first failing command, which gives the non-zero
    // status checked below. Paths go into single quotes, so neither folder nor name may contain
    // one.
    std::ofstream(script) << kSteps << "exec >'" << name << ".log' 2>&1\n" << steps;
    std::string command = "cd '" + folder.string() + "' && sh './" + name + ".sh'";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("openssl failed, see " + (folder / (name + ".log")).string());
    }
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
