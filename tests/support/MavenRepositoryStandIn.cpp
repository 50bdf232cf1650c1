/*
 * Serves the files of a folder over HTTP, records each request, and lets a test bend the answers.
 * Every connection runs serve() on a thread of the listener: it reads a request, records it, waits
 * if the path is held, and calls answer(), which applies a planted fault or sends the file or a
 * 404. A connection serves further requests until the client closes it, the listener stops or
 * answer() throws. The test and the connection threads share their state under lock_, and changed_
 * signals both that a held request arrived and that it may go on.
 */
#include "support/MavenRepositoryStandIn.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

namespace kelpforge::support {

namespace {

std::string reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

std::optional<std::string> readFile(const std::filesystem::path& file) {
    std::error_code error;
    // The error_code form reports a missing path as false instead of throwing. Folders give
    // nullopt too, and so a 404.
    if (!std::filesystem::is_regular_file(file, error)) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

MavenRepositoryStandIn::MavenRepositoryStandIn(std::filesystem::path folder)
    : folder_(std::move(folder)) {
    listener_.start([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); });
}

MavenRepositoryStandIn::~MavenRepositoryStandIn() {
    // Held requests wait without a time limit, and stop() sets its flag without waking them.
    // Without this release, joining their threads would hang.
    release();
    listener_.stop();
}

std::string MavenRepositoryStandIn::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
}

std::vector<MavenRepositoryStandIn::Request> MavenRepositoryStandIn::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::vector<std::string> MavenRepositoryStandIn::paths() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& request : requests_) {
        out.push_back(request.path);
    }
    return out;
}

size_t MavenRepositoryStandIn::count(const std::string& path) const {
    std::lock_guard guard(lock_);
    size_t n = 0;
    for (const auto& request : requests_) {
        n += request.path == path ? 1 : 0;
    }
    return n;
}

void MavenRepositoryStandIn::fault(const std::string& path, Fault fault) {
    std::lock_guard guard(lock_);
    faults_[path] = std::move(fault);
}

void MavenRepositoryStandIn::clearFaults() {
    std::lock_guard guard(lock_);
    faults_.clear();
}

void MavenRepositoryStandIn::hold(const std::string& path) {
    std::lock_guard guard(lock_);
    // One path is held at a time; a second hold replaces the first. Clearing released_ makes
    // holding work again after an earlier release().
    held_ = path;
    released_ = false;
}

bool MavenRepositoryStandIn::waitForHeld(size_t count) {
    std::unique_lock guard(lock_);
    // Gives up after 10 seconds and returns false, so callers have to check the result.
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return waiting_ >= count; });
}

void MavenRepositoryStandIn::release() {
    {
        std::lock_guard guard(lock_);
        released_ = true;
    }
    changed_.notify_all();
}

void MavenRepositoryStandIn::serve(int fd, const std::atomic<bool>& stopping) {
    Stream stream(fd, nullptr, stopping);
    while (true) {
        auto text = stream.readHead();
        if (!text) {
            return;
        }
        auto head = Head::parse(*text);
        // The body is read though its content isn't used: left in the stream, it would be taken
        // for the start of the next head.
        if (!head || !readBody(stream, *head)) {
            return;
        }
        // "/a/b.pom?x=1" becomes "/a/b.pom"; without a query, find gives npos and the whole target
        // is kept.
        std::string path = head->target.substr(0, head->target.find('?'));
        {
            std::unique_lock guard(lock_);
            requests_.push_back(Request{head->method, path, head->headers});
            if (held_ == path) {
                ++waiting_;
                changed_.notify_all();
                // Waiting gives up the lock, so other connections are still served and release()
                // can get in.
                changed_.wait(guard, [&] { return released_ || stopping.load(); });
                --waiting_;
            }
        }
        try {
            answer(stream, head->method, path);
        } catch (const std::exception&) {
            return; // the connection was dropped on purpose
        }
    }
}

void MavenRepositoryStandIn::answer(Stream& stream, const std::string& method,
                                    const std::string& path) {
    // The fault is copied so that the answer can be written without the lock, even if the test
    // clears the faults meanwhile.
    std::optional<Fault> fault;
    {
        std::lock_guard guard(lock_);
        if (auto it = faults_.find(path); it != faults_.end()) {
            fault = it->second;
        }
    }
    std::optional<std::string> file;
    if (path.find("..") == std::string::npos && path.starts_with("/")) {
        file = readFile(folder_ / path.substr(1));
    }
    int status = fault ? fault->status : file ? 200 : 404;
    // A fault without a body of its own still sends the file when its status is 200, which suits
    // dropAfter; other statuses get an empty body.
    std::string body = fault && fault->body ? *fault->body : file && status == 200 ? *file : "";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (fault) {
        for (const auto& [name, value] : fault->headers) {
            out += name + ": " + value + "\r\n";
        }
    }
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // HEAD announces the length a GET would have but sends no body, and dropAfter has no effect on
    // it.
    if (method == "HEAD") {
        stream.writeAll(out);
        return;
    }
    // With a body of 100 bytes and dropAfter 10, the head announces 100 and 10 follow. The
    // exception makes serve() return, and its stream then closes the connection.
    if (fault && fault->dropAfter) {
        stream.writeAll(out + body.substr(0, *fault->dropAfter));
        throw std::runtime_error("dropped");
    }
    if (!stream.writeAll(out + body)) {
        throw std::runtime_error("peer gone");
    }
}

} // namespace kelpforge::support
