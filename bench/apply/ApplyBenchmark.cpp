// 500 ConfigMaps applied at once through KubeClient::apply, as the orchestration applies the
// descriptors of one alveolus, beside `kubectl apply -f` of the same files, each against its own
// kelpforge-apiserver with a per-request latency: creations first, then updates of every object.
// Usage: bench_apply <kelpforge-apiserver> [objects] [latency-ms]
#include "core/Registrations.hpp"
#include "core/configuration/ProcessSettings.hpp"
#include "core/kube/KubeClient.hpp"
#include "core/lang/CompletionFutures.hpp"
#include "core/service/Registry.hpp"
#include "logging/TavoroLoggers.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kelpforge::core;
using Clock = std::chrono::steady_clock;

namespace {

// One stand-in process; its journal file gets one line per answered request.
struct StandIn {
    pid_t pid = -1;
    int input = -1; // closing it stops the stand-in
    std::string baseUrl;
    fs::path journal;

    StandIn(const std::string& binary, int latencyMs, fs::path journalPath)
        : journal(std::move(journalPath)) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            throw std::runtime_error("pipe");
        }
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(in[1]);
            ::close(out[0]);
            std::string latency = std::to_string(latencyMs);
            ::execl(binary.c_str(), binary.c_str(), "--latency-ms", latency.c_str(), "--journal",
                    journal.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            baseUrl += c;
        }
        ::close(out[0]);
        if (baseUrl.empty()) {
            throw std::runtime_error("the stand-in did not start: " + binary);
        }
    }
    ~StandIn() {
        ::close(input);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    size_t requests() const {
        std::ifstream in(journal);
        size_t lines = 0;
        for (std::string line; std::getline(in, line);) {
            ++lines;
        }
        return lines;
    }
};

void writeFiles(const fs::path& folder, int objects, const std::string& value) {
    fs::create_directories(folder);
    for (int i = 0; i < objects; ++i) {
        std::ofstream(folder / ("cm-" + std::to_string(i) + ".yaml"))
            << "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm-" << i
            << "\n  namespace: default\ndata:\n  value: \"" << value << "\"\n";
    }
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Round {
    double seconds;
    size_t requests;
};

Round kelpforgeRound(kube::KubeClient& kube, StandIn& server, const fs::path& folder, int objects) {
    std::vector<std::string> texts;
    for (int i = 0; i < objects; ++i) {
        texts.push_back(readFile(folder / ("cm-" + std::to_string(i) + ".yaml")));
    }
    size_t before = server.requests();
    auto start = Clock::now();
    std::vector<lang::Future<std::vector<http::HttpResponsePtr>>> applies;
    for (const auto& text : texts) {
        applies.push_back(kube.apply(text, "yaml", {}));
    }
    lang::CompletionFutures::all(
        applies, lang::collectors::toList<std::vector<http::HttpResponsePtr>>(), true)
        .get();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    usleep(200000); // the journal is written after each answer
    return {seconds, server.requests() - before};
}

Round kubectlRound(StandIn& server, const fs::path& home, const fs::path& folder) {
    size_t before = server.requests();
    std::string command = "env HOME=" + home.string() +
                          " KUBECONFIG=" + (home / "config").string() +
                          " kubectl apply --validate=false -f " + folder.string() + " > /dev/null";
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("kubectl apply failed");
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    usleep(200000);
    return {seconds, server.requests() - before};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_apply <kelpforge-apiserver> [objects] [latency-ms]\n";
        return 2;
    }
    std::string binary = argv[1];
    int objects = argc > 2 ? std::atoi(argv[2]) : 500;
    int latency = argc > 3 ? std::atoi(argv[3]) : 2;
    if (std::system("kubectl version --client > /dev/null 2>&1") != 0) {
        std::cerr << "kubectl is not on PATH\n";
        return 2;
    }
    char pattern[] = "/tmp/kelpforge-bench-apply-XXXXXX";
    fs::path work = ::mkdtemp(pattern);
    writeFiles(work / "create", objects, "1");
    writeFiles(work / "update", objects, "2");
    {
        StandIn ours(binary, latency, work / "ours.jsonl");
        StandIn theirs(binary, latency, work / "theirs.jsonl");

        fs::create_directories(work / "home");
        std::ofstream(work / "home" / "config")
            << "apiVersion: v1\nkind: Config\nclusters:\n- name: s\n  cluster:\n    server: "
            << theirs.baseUrl
            << "\nusers:\n- name: u\n  user: {}\ncontexts:\n- name: c\n  context:\n    cluster: s\n"
               "    user: u\n    namespace: default\ncurrent-context: c\n";

        kelpforge::logging::TavoroLoggers::getLogger(kube::KubeClient::kClassName)
            ->setLevel(kelpforge::logging::Level::WARNING);
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"user.home", (work / "home").string()},
                 {"kubeconfig", "explicit"},
                 {"kelpforge.kube.api", ours.baseUrl}}) {
            configuration::ProcessSettings::set(key, value);
        }
        auto registry = std::make_unique<service::Registry>(registrations());
        registry->start();
        auto kube = registry->get<kube::KubeClient>();

        std::printf("%d ConfigMaps, %d ms per request\n", objects, latency);
        std::printf("%-10s %-10s %10s %10s %9s\n", "round", "tool", "seconds", "requests", "ratio");
        for (const char* round : {"create", "update"}) {
            Round k = kelpforgeRound(*kube, ours, work / round, objects);
            Round c = kubectlRound(theirs, work / "home", work / round);
            std::printf("%-10s %-10s %10.3f %10zu\n", round, "kelpforge", k.seconds, k.requests);
            std::printf("%-10s %-10s %10.3f %10zu %8.1fx\n", round, "kubectl", c.seconds,
                        c.requests, c.seconds / k.seconds);
        }
        registry->close();
    }
    fs::remove_all(work);
    return 0;
}
