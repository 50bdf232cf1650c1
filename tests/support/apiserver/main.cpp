// kelpforge-apiserver: the API server stand-in as a program, for benchmarks and trying things by
// hand. It prints its base URL on one line and serves until SIGTERM, SIGINT or the end of its
// standard input.
#include "ApiServer.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

using namespace kelpforge::testsupport::apiserver;

namespace {

// Goes to standard output for --help with exit status 0, and to standard error from fail(). The
// defaults it names are not set in main, which leaves ApiServer::Options untouched when an option
// is missing, so text and struct must change together.
const char kUsage[] =
    "usage: kelpforge-apiserver [--port N] [--tls-cert FILE --tls-key FILE [--client-ca FILE]]\n"
    "                           [--token-file FILE] [--latency-ms N] [--journal FILE]\n"
    "                           [--seed FILE] [--max-in-flight N] [--until-signal]\n"
    "  --port N          port on 127.0.0.1 (default 0: any free port)\n"
    "  --tls-cert FILE   serve HTTPS with this PEM certificate (chain) and --tls-key\n"
    "  --client-ca FILE  client certificates issued by this authority authenticate\n"
    "  --token-file FILE the bearer token that authenticates (first line of the file)\n"
    "  --latency-ms N    wait N milliseconds before every answer\n"
    "  --journal FILE    append every answered request to FILE as one JSON line\n"
    "  --seed FILE       store the objects of FILE (a JSON object or array) before serving\n"
    "  --max-in-flight N answer 429 beyond N requests served at once (default 400, 0: none)\n"
    "  --until-signal    keep serving when standard input closes\n";

// Exit status 2 marks a wrong command line or unusable file; main returns 1 for exceptions.
[[noreturn]] void fail(const std::string& message) {
    std::cerr << "kelpforge-apiserver: " << message << "\n" << kUsage;
    std::exit(2);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot read '" + path + "'");
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Takes the whole value or nothing: "12x" stops after two of three characters and "-1" is
// negative, so both fall through to fail(). For "abc", "" and numbers beyond int, stoi throws, and
// the empty catch leads to the same message.
int number(const std::string& option, const std::string& value) {
    try {
        size_t used = 0;
        int n = std::stoi(value, &used);
        if (used == value.size() && n >= 0) {
            return n;
        }
    } catch (const std::exception&) {
    }
    fail("option " + option + " wants a number, not '" + value + "'");
}

} // namespace

int main(int argc, char** argv) {
    ApiServer::Options options;
    std::string certificate, key, clientCa, journalPath, seedPath;
    bool untilSignal = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Moves i, captured by reference, onto the value, so the loop's own ++i then steps past
        // it. Call it once per option: a second call would swallow the next argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fail("option " + option + " wants a value");
            }
            return argv[++i];
        };
        if (option == "--port") {
            options.port = number(option, value());
        } else if (option == "--tls-cert") {
            certificate = value();
        } else if (option == "--tls-key") {
            key = value();
        } else if (option == "--client-ca") {
            clientCa = value();
        } else if (option == "--token-file") {
            std::string token = readFile(value());
            // Without a line break find_first_of gives npos and the whole text stays; "abc\r\n"
            // becomes "abc". A file that starts with a line break counts as empty.
            token = token.substr(0, token.find_first_of("\r\n"));
            if (token.empty()) {
                fail("the token file is empty");
            }
            options.token = token;
        } else if (option == "--latency-ms") {
            options.latency = std::chrono::milliseconds(number(option, value()));
        } else if (option == "--journal") {
            journalPath = value();
        } else if (option == "--max-in-flight") {
            options.maxInFlight = number(option, value());
        } else if (option == "--seed") {
            seedPath = value();
        } else if (option == "--until-signal") {
            untilSignal = true;
        } else if (option == "--help" || option == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            fail("unknown option '" + option + "'");
        }
    }
    // True when exactly one of the two was given.
    if (certificate.empty() != key.empty()) {
        fail("--tls-cert and --tls-key go together");
    }
    if (!clientCa.empty() && certificate.empty()) {
        fail("--client-ca needs --tls-cert and --tls-key");
    }
    if (!certificate.empty()) {
        ApiServer::Tls tls{certificate, key, std::nullopt};
        if (!clientCa.empty()) {
            tls.clientCa = clientCa;
        }
        options.tls = tls;
    }
    // Journal and mutex live outside the try block because the callback refers to them: they must
    // outlive the server.
    std::ofstream journal;
    std::mutex journalMutex; // guards journal
    if (!journalPath.empty()) {
        journal.open(journalPath, std::ios::app);
        if (!journal) {
            fail("cannot write '" + journalPath + "'");
        }
        options.onAnswered = [&](const JournalEntry& entry) {
            // The line is built before the lock is taken and written whole under it, so answers
            // finishing together cannot mix their lines. The flush lets a reader see each entry at
            // once.
            std::string line = entry.toJson().dump() + "\n";
            std::lock_guard guard(journalMutex);
            journal << line << std::flush;
        };
    }

    // The stop signals are taken by sigwait below, never by a serving thread.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // Must come before the server and the watcher exist: new threads inherit this mask, and a
    // thread without it could let a signal end the process by its default action.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    // Lets main wake the watcher out of its endless poll.
    int wake[2];
    if (::pipe(wake) != 0) {
        fail("cannot create a pipe");
    }
    try {
        ApiServer server(options);
        if (!seedPath.empty()) {
            Json seed = Json::parse(readFile(seedPath));
            // A single object is wrapped as an array of one, so both forms share the loop.
            for (auto& object : seed.is_array() ? seed : Json::array({seed})) {
                server.seed(object);
            }
        }
        // Printed after seeding, so whoever waits for this line finds the seeded objects. endl
        // flushes, which a reader on a pipe depends on.
        std::cout << server.baseUrl() << std::endl;

        std::thread watcher;
        if (!untilSignal) {
            watcher = std::thread([&wake] {
                pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake[0], POLLIN, 0}};
                char buffer[4096];
                while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
                    if (fds[1].revents != 0) {
                        return;
                    }
                    // Input is read and thrown away; only its end or an error counts. Testing for
                    // non-zero instead of POLLIN also catches POLLHUP, which a closed pipe may
                    // report alone. The SIGTERM then sent stays blocked until sigwait takes it, so
                    // both ways to stop share one path.
                    if (fds[0].revents != 0 && ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
                        ::kill(::getpid(), SIGTERM);
                        return;
                    }
                }
            });
        }
        int signal = 0;
        // A stop signal that arrived during start-up is still pending and makes this return at
        // once.
        sigwait(&stops, &signal);
        // Has to precede the join, which would otherwise wait for as long as standard input stays
        // open.
        if (::write(wake[1], "x", 1) < 0) {
            // The watcher also ends when the process does.
        }
        if (watcher.joinable()) {
            watcher.join();
        }
    } catch (const std::exception& e) {
        std::cerr << "kelpforge-apiserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
