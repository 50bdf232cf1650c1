#include "Support.hpp"

#include "support/TlsFixtures.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>

namespace kelpforge::testsupport::apiserver::testing {

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

int run(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::array<char, 4096> buffer{};
    size_t read = 0;
    while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), read);
    }
    int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Pki::Pki(const std::filesystem::path& folder, const std::string& name)
    : folder_(folder), name_(name) {
    std::filesystem::create_directories(folder_);
    support::TlsFixtures::runOpenssl(
        folder_, name, "ca " + quote(name) + " " + quote(name + " test authority") + "\n");
}
Pki::Issued Pki::issue(const std::string& name, bool client) const {
    std::string extensions = client ? "basicConstraints=CA:FALSE\\nextendedKeyUsage=clientAuth\\n"
                                    : "basicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n"
                                      "subjectAltName=IP:127.0.0.1,DNS:localhost\\n";
    support::TlsFixtures::runOpenssl(
        folder_, name,
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " +
            quote(name + ".key") + "\nsign " + quote(name) + " " + quote(name + ".key") + " " +
            quote(name) + " " + quote(extensions) + " " + quote(name_) + "\n");
    return {folder_ / (name + ".pem"), folder_ / (name + ".key")};
}

Client::Client(const ApiServer& server, httplib::Headers headers)
    : client_(std::make_unique<httplib::Client>(server.baseUrl())), headers_(std::move(headers)) {
    client_->set_keep_alive(true);
    // Targets go out as written, so tests control their raw form.
    client_->set_url_encode(false);
    // Headers and body leave in two writes; without it the body waits for a delayed ACK.
    client_->set_tcp_nodelay(true);
    client_->set_read_timeout(30, 0);
}

Reply Client::send(const std::string& method, const std::string& target, const std::string& body,
                   const std::string& contentType) {
    httplib::Request request;
    request.method = method;
    request.path = target;
    request.headers = headers_;
    if (!body.empty()) {
        request.body = body;
        request.set_header("Content-Type", contentType);
    }
    auto result = client_->send(request);
    Reply reply;
    if (result) {
        reply.status = result->status;
        reply.body = result->body;
        reply.headers = result->headers;
    }
    return reply;
}

} // namespace kelpforge::testsupport::apiserver::testing

// cpp-httplib comes from a Debian package built without ThreadSanitizer: its lazily built
// static regexes are published with a guard TSan cannot see, so the first concurrent requests
// look like a race. Reports from inside that library are not ours to judge.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
