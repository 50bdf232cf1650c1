// `kelpforge apply` of a recipe of N ConfigMaps beside `kubectl apply -f` of the same objects,
// each a whole process against its own kelpforge-apiserver with a per-request latency:
// creations first, then updates of every object. Prints both wall times and the ratio.
// Usage: bench_apply [objects] [latency-ms] [kelpforge] [kelpforge-apiserver]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One stand-in process; its journal file gets one line per answered request.
struct StandIn {
    pid_t pid = -1;
    int input = -1; // closing it stops the stand-in
    std::string baseUrl;
    fs::path journal;

    // The child keeps the read end of one pipe as stdin and the write end of the other as stdout.
    // The parent closes its copies of those two ends; without that, a child that dies early would
    // leave the read loop below waiting for an end of file that never comes.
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
        // Reads one byte at a time up to the first newline, which is the address the child prints
        // once it is up, so the constructor returns only when there is a server to talk to. If
        // exec fails, the child exits with 127, the read returns 0 and baseUrl stays empty.
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            baseUrl += c;
        }
        ::close(out[0]);
        if (baseUrl.empty()) {
            throw std::runtime_error("the stand-in did not start: " + binary);
        }
    }
    // Closing the input comes before the wait: the child stops on that close, so the reverse order
    // would block forever.
    ~StandIn() {
        ::close(input);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // A copy would close the same descriptor and wait for the same pid a second time.
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // Counts the whole journal again on each call, so callers take the difference of two counts. A
    // journal that can't be opened counts as 0.
    size_t requests() const {
        std::ifstream in(journal);
        size_t lines = 0;
        for (std::string line; std::getline(in, line);) {
            ++lines;
        }
        return lines;
    }
};

// The recipe: one alveolus listing every ConfigMap; kubectl reads the same descriptor files.
void writeRecipe(const fs::path& recipe, int objects, const std::string& value) {
    fs::path descriptors = recipe / "kelpforge" / "kubernetes";
    fs::create_directories(descriptors);
    std::ofstream manifest(recipe / "kelpforge" / "manifest.json");
    manifest << "{\"alveoli\": [{\"name\": \"com.example:bench:1.0.0\", \"descriptors\": [";
    for (int i = 0; i < objects; ++i) {
        std::string name = "cm-" + std::to_string(i);
        // The separator goes before each entry but the first: two objects give {"name":
        // "cm-0.yaml"}, {"name": "cm-1.yaml"}.
        manifest << (i ? ", " : "") << "{\"name\": \"" << name << ".yaml\"}";
        // The temporary stream closes at the end of the statement, so no more than one descriptor
        // file is open at a time.
        std::ofstream(descriptors / (name + ".yaml"))
            << "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " << name
            << "\n  namespace: default\ndata:\n  value: \"" << value << "\"\n";
    }
    manifest << "]}]}\n";
}

struct Round {
    double seconds;
    size_t requests;
};

// Runs the command through the shell and throws on a non-zero status, so a failed apply never
// yields a time. The clock stops before the pause for the journal, which keeps those 200 ms out of
// the result.
Round timed(StandIn& server, const std::string& command) {
    size_t before = server.requests();
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    usleep(200000); // the journal is written after each answer
    return {seconds, server.requests() - before};
}

} // namespace

int main(int argc, char** argv) {
    int objects = argc > 1 ? std::atoi(argv[1]) : 500;
    int latency = argc > 2 ? std::atoi(argv[2]) : 2;
    std::string kelpforge = argc > 3 ? argv[3] : KELPFORGE_BINARY;
    std::string apiserver = argc > 4 ? argv[4] : KELPFORGE_APISERVER_BINARY;
    if (std::system("kubectl version --client > /dev/null 2>&1") != 0) {
        std::cerr << "kubectl is not on PATH\n";
        return 2;
    }
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kelpforge-bench-apply-XXXXXX";
    fs::path work = ::mkdtemp(pattern);
    fs::path recipe = work / "recipe";
    fs::path home = work / "home";
    fs::create_directories(home);
    {
        StandIn ours(apiserver, latency, work / "ours.jsonl");
        StandIn theirs(apiserver, latency, work / "theirs.jsonl");
        std::ofstream(home / "config")
            << "apiVersion: v1\nkind: Config\nclusters:\n- name: s\n  cluster:\n    server: "
            << theirs.baseUrl
            << "\nusers:\n- name: u\n  user: {}\ncontexts:\n- name: c\n  context:\n    cluster: s\n"
               "    user: u\n    namespace: default\ncurrent-context: c\n";
        std::string ourCommand = "cd '" + work.string() + "' && env HOME='" + home.string() +
                                 "' '" + kelpforge + "' apply --from '" + recipe.string() +
                                 "' --kubeconfig explicit --kelpforge.kube.api " + ours.baseUrl +
                                 " > /dev/null";
        std::string theirCommand = "env HOME='" + home.string() + "' KUBECONFIG='" +
                                   (home / "config").string() +
                                   "' kubectl apply --validate=false -f '" +
                                   (recipe / "kelpforge" / "kubernetes").string() + "' > /dev/null";

        std::printf("%d ConfigMaps, %d ms per request, whole processes\n", objects, latency);
        std::printf("%-8s %-10s %10s %10s %9s\n", "round", "tool", "seconds", "requests", "ratio");
        for (const char* round : {"create", "update"}) {
            writeRecipe(recipe, objects, round);
            Round k = timed(ours, ourCommand);
            Round c = timed(theirs, theirCommand);
            std::printf("%-8s %-10s %10.3f %10zu\n", round, "kelpforge", k.seconds, k.requests);
            // The ratio is kubectl's time over kelpforge's, so 2.0 s against 0.5 s prints 4.0x,
            // and a value above 1 means kelpforge was faster.
            std::printf("%-8s %-10s %10.3f %10zu %8.1fx\n", round, "kubectl", c.seconds, c.requests,
                        c.seconds / k.seconds);
        }
    }
    fs::remove_all(work);
    return 0;
}
