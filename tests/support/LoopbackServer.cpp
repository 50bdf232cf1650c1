#include "support/LoopbackServer.hpp"

#include "support/TlsFixtures.hpp"

#include <httplib.h>

#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelpforge::support {
namespace {

// Where a multipart/form-data type without boundary is kept while its body is read raw.
constexpr const char* kSentContentType = "X-Loopback-Sent-Content-Type";

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<std::string> LoopbackServer::Request::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) {
    if (options.tls) {
        const auto& tls = *options.tls;
        std::string clientCa = tls.clientCa ? tls.clientCa->string() : std::string();
        server_ =
            std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.privateKey.c_str(),
                                                 clientCa.empty() ? nullptr : clientCa.c_str());
        secure_ = true;
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) {
        throw std::runtime_error("loopback server: bad TLS material");
    }
    int threads = options.threads;
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server_->set_keep_alive_max_count(options.keepAliveMaxCount);
    server_->set_keep_alive_timeout(options.keepAliveTimeoutSeconds);
    // Without it, small answers written in two parts wait for the client's delayed ACK.
    server_->set_tcp_nodelay(true);
    handler_ = [](const Request&) { return Answer{200, {}, "ok"}; };

    auto serve = [this](const httplib::Request& in, httplib::Response& out) {
        Request request;
        request.method = in.method;
        request.path = in.path;
        request.target = in.target;
        request.version = in.version;
        bool retyped = in.has_header(kSentContentType);
        for (const auto& [name, value] : in.headers) {
            if (retyped && equalsIgnoreCase(name, "Content-Type")) {
                continue;
            }
            if (name == kSentContentType) {
                request.headers.emplace("Content-Type", value);
                continue;
            }
            // httplib adds these itself; they were not sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT") {
                continue;
            }
            request.headers.emplace(name, value);
        }
        request.body = in.body;
        request.remotePort = in.remote_port;
        Answer answer;
        Handler handler;
        {
            std::lock_guard guard(mutex_);
            requests_.push_back(request);
            if (!queue_.empty()) {
                answer = queue_.front();
                queue_.erase(queue_.begin());
            } else {
                handler = handler_;
            }
        }
        if (handler) {
            answer = handler(request);
        }
        out.status = answer.status;
        for (const auto& [name, value] : answer.headers) {
            out.set_header(name, value);
        }
        if (!answer.body.empty() || answer.status >= 200) {
            out.set_content(answer.body, answer.contentType.c_str());
        }
    };
    // httplib reads every multipart/form-data body as a form and refuses one without a boundary
    // before any handler runs. Some clients send plain bytes under that type (uploads to Nexus),
    // so such a body is read raw and recorded with the type it was sent with. The request is
    // the server's own, not const, object.
    server_->set_pre_routing_handler([](const httplib::Request& in, httplib::Response&) {
        std::string type = in.get_header_value("Content-Type");
        if (type.rfind("multipart/form-data", 0) == 0 &&
            type.find("boundary=") == std::string::npos) {
            auto& request = const_cast<httplib::Request&>(in);
            for (auto it = request.headers.begin(); it != request.headers.end();) {
                it = equalsIgnoreCase(it->first, "Content-Type") ? request.headers.erase(it)
                                                                 : std::next(it);
            }
            request.headers.emplace("Content-Type", "application/octet-stream");
            request.headers.emplace(kSentContentType, type);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    const std::string any = ".*";
    server_->Get(any, serve);
    server_->Post(any, serve);
    server_->Put(any, serve);
    server_->Patch(any, serve);
    server_->Delete(any, serve);
    server_->Options(any, serve);

    // cpp-httplib listens with a backlog of 5: a burst of connections overflows it and the
    // kernel drops their handshakes, which clients then retry for seconds. The listening socket
    // is caught here and listens again with room for every client of a test or benchmark.
    int listening = -1;
    server_->set_socket_options([&listening](socket_t socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (listening < 0) {
            listening = socket;
        }
    });
    host_ = options.host;
    port_ = server_->bind_to_any_port(host_);
    if (port_ <= 0) {
        throw std::runtime_error("loopback server: cannot bind " + host_);
    }
    if (listening >= 0) {
        ::listen(listening, 1024);
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only acts on a running server, so wait until the loop runs.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LoopbackServer::~LoopbackServer() {
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string LoopbackServer::url(const std::string& path) const {
    return std::string(secure_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_) +
           path;
}

void LoopbackServer::handle(Handler handler) {
    std::lock_guard guard(mutex_);
    handler_ = std::move(handler);
}

void LoopbackServer::enqueue(Answer answer) {
    std::lock_guard guard(mutex_);
    queue_.push_back(std::move(answer));
}

std::vector<LoopbackServer::Request> LoopbackServer::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

size_t LoopbackServer::requestCount() const {
    std::lock_guard guard(mutex_);
    return requests_.size();
}

void LoopbackServer::clearRequests() {
    std::lock_guard guard(mutex_);
    requests_.clear();
}

TestPki::TestPki(std::filesystem::path directory) : directory_(std::move(directory)) {
    std::filesystem::create_directories(directory_);
    TlsFixtures::runOpenssl(directory_, "ca", "ca ca 'kelpforge test CA'\n");
}

// Names and alternative names come from the tests themselves: plain words, safe in quotes.
TestPki::Issued TestPki::issue(const std::string& name, const std::string& subjectAltNames,
                               bool clientAuth) const {
    std::string extensions = "basicConstraints=CA:FALSE\\n";
    if (!subjectAltNames.empty()) {
        extensions += "subjectAltName=" + subjectAltNames + "\\n";
    }
    extensions += std::string("extendedKeyUsage=") + (clientAuth ? "clientAuth" : "serverAuth");
    TlsFixtures::runOpenssl(
        directory_, name,
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out '" + name +
            ".key'\nsign '" + name + "' '" + name + ".key' '" + name + "' '" + extensions +
            "\\n' ca\n");
    return {directory_ / (name + ".pem"), directory_ / (name + ".key")};
}

std::string TestPki::readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace kelpforge::support
