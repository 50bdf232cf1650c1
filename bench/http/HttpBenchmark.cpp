// 10,000 GET requests, 64 in flight, to a loopback server: through the cluster connection as the
// program builds it (its own client with the event-firing decorator, the rate limiter when
// enabled; no request log and no dry run, which the program adds only when asked), through a
// bare libcurl multi loop, and through blocking easy handles on a pool of threads (the transport
// design not taken). Each prints the connections the server saw.
#include "core/Registrations.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/http/HttpClient.hpp"
#include "core/kube/HttpKubeClient.hpp"
#include "core/service/Registry.hpp"
#include "support/LoopbackServer.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace kelpforge;
using namespace kelpforge::core::http;

constexpr int kRequests = 10000;
constexpr int kInFlight = 64;

// Built on first use and then shared by the benchmarks, which is why each of them clears the
// request list before it measures. The options allow 4 * 64 = 256 threads and a keep-alive count
// far above the 50,000 requests of a five-iteration run.
support::LoopbackServer& server() {
    static support::LoopbackServer instance([] {
        support::LoopbackServer::Options options;
        options.threads = 4 * kInFlight;
        options.keepAliveMaxCount = 1000000;
        options.keepAliveTimeoutSeconds = 5;
        return options;
    }());
    return instance;
}

// Connections the server saw since the last call.
double connections() {
    std::set<int> ports;
    for (const auto& request : server().requests()) {
        ports.insert(request.remotePort);
    }
    server().clearRequests();
    return static_cast<double>(ports.size());
}

// libcurl takes any return value other than the number of bytes offered as a write error and
// aborts the transfer, so the full size is reported.
size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Keeps kInFlight exchanges going until kRequests have completed.
void runChain(const std::function<core::lang::Future<HttpResponsePtr>()>& send) {
    std::atomic<int> started{0};
    std::atomic<int> failed{0};
    std::mutex lock;
    std::condition_variable done;
    int completed = 0;
    std::function<void()> next = [&] {
        if (started.fetch_add(1) >= kRequests) {
            return;
        }
        send().onComplete([&](const HttpResponsePtr* response, std::exception_ptr error) {
            // The error is tested first, so the response is dereferenced only when there is none.
            if (error || (*response)->statusCode() != 200) {
                ++failed;
            }
            // Must come before this exchange is counted. The waiter returns once the count reaches
            // 10,000, and the locals captured by reference go with it; counting first would let a
            // late callback call next on a dead frame.
            next();
            std::lock_guard guard(lock);
            // Notified while the lock is held, so the waiter can't wake, return and destroy the
            // condition variable during the call.
            if (++completed == kRequests) {
                done.notify_all();
            }
        });
    };
    for (int i = 0; i < kInFlight; ++i) {
        next();
    }
    std::unique_lock guard(lock);
    done.wait(guard, [&] { return completed == kRequests; });
    if (failed > 0) {
        throw std::runtime_error("failed exchanges: " + std::to_string(failed.load()));
    }
}

// Argument 0: the default settings; 1: with the client-side rate limiter enabled (a limit no
// run reaches, so only its bookkeeping counts).
void BM_ClusterConnection(benchmark::State& state) {
    using core::configuration::ProcessSettings;
    std::vector<std::pair<std::string, std::string>> settings = {
        {"kubeconfig", "explicit"}, {"kelpforge.kube.api", server().url("")}};
    if (state.range(0) == 1) {
        settings.emplace_back("kelpforge.kube.rateLimiter.enabled", "true");
        settings.emplace_back("kelpforge.kube.rateLimiter.permits", "100000000");
    }
    for (const auto& [key, value] : settings) {
        ProcessSettings::set(key, value);
    }
    core::service::Registry registry(core::registrations());
    registry.start();
    // ProcessSettings is shared by the whole process. Removing the keys once the registry has
    // started keeps the rate limiter settings of one run out of later ones.
    for (const auto& [key, value] : settings) {
        ProcessSettings::remove(key);
    }
    auto kube = registry.get<core::kube::HttpKubeClient>();
    // Drops whatever the server recorded before this point, so the counter covers the loop alone.
    connections();
    for (auto _ : state) {
        runChain([&] { return kube->execute(HttpRequest::newBuilder().GET(), "/bench"); });
    }
    // Five iterations make 50,000 items, so the reported items per second are requests per second.
    state.SetItemsProcessed(state.iterations() * kRequests);
    state.counters["connections"] = connections();
    registry.close();
}

// One thread drives 64 easy handles through one multi handle. The multi handle owns the connection
// cache, so connections outlive single transfers and even iterations of the benchmark.
void BM_BareCurlMulti(benchmark::State& state) {
    std::string url = server().url("/bench");
    connections();
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> handles;
    for (int i = 0; i < kInFlight; ++i) {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        handles.push_back(easy);
    }
    for (auto _ : state) {
        int started = 0;
        int completed = 0;
        // Each handle can be added here on every iteration because the loop below removes it from
        // the multi handle when its transfer completes; a handle that is still attached would be
        // refused.
        for (CURL* easy : handles) {
            curl_multi_add_handle(multi, easy);
            ++started;
        }
        std::vector<CURL*> again;
        while (completed < kRequests) {
            for (CURL* easy : again) {
                curl_multi_add_handle(multi, easy);
            }
            again.clear();
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                // The handle is copied out first, since the message is no longer valid after
                // curl_multi_remove_handle.
                CURL* easy = message->easy_handle;
                curl_multi_remove_handle(multi, easy);
                ++completed;
                // Counts the transfer as started when it is queued, which caps the total: after
                // the 10,000th start, finished handles are no longer queued and the remaining
                // transfers drain.
                if (started < kRequests) {
                    again.push_back(easy);
                    ++started;
                }
            }
            // Waits for socket activity only when no handle is queued, as a queued one can start
            // at once. The 100 ms are an upper bound, not a fixed delay.
            if (completed < kRequests && again.empty()) {
                curl_multi_poll(multi, nullptr, 0, 100, nullptr);
            }
        }
    }
    for (CURL* easy : handles) {
        curl_easy_cleanup(easy);
    }
    curl_multi_cleanup(multi);
    state.SetItemsProcessed(state.iterations() * kRequests);
    state.counters["connections"] = connections();
}

// The last argument is the CURLSHOPT_USERDATA pointer, here the benchmark's mutex. One mutex
// serves whatever kind of data libcurl asks to lock.
void lockShare(CURL*, curl_lock_data, curl_lock_access, void* lock) {
    static_cast<std::mutex*>(lock)->lock();
}
void unlockShare(CURL*, curl_lock_data, void* lock) {
    static_cast<std::mutex*>(lock)->unlock();
}

// Thread start, handle creation and cleanup are inside the measured loop. Handles don't survive an
// iteration, so neither do their connections: with one connection per handle, five iterations show
// up to 5 * 64 = 320.
void BM_EasyPerformOnThreads(benchmark::State& state) {
    std::string url = server().url("/bench");
    std::mutex shareLock;
    CURLSH* share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, &shareLock);
    // libcurl does not support one connection cache used by concurrent threads: each
    // thread's handle keeps its own connection, only the DNS cache is shared.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    connections();
    for (auto _ : state) {
        std::atomic<int> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kInFlight; ++t) {
            threads.emplace_back([&] {
                CURL* easy = curl_easy_init();
                curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
                curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
                curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
                curl_easy_setopt(easy, CURLOPT_SHARE, share);
                // The shared counter hands out the requests, so a fast thread takes more of them
                // and the total is still 10,000.
                while (next.fetch_add(1) < kRequests) {
                    curl_easy_perform(easy);
                }
                curl_easy_cleanup(easy);
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    // The share may be released only when no easy handle uses it; the threads have cleaned up
    // theirs and been joined by now.
    curl_share_cleanup(share);
    state.SetItemsProcessed(state.iterations() * kRequests);
    state.counters["connections"] = connections();
}

// Wall time is used because much of the work of the other two benchmarks runs on threads whose CPU
// time the main thread doesn't show. The iteration count is fixed at 5, so the connection counters
// of the runs compare.
BENCHMARK(BM_BareCurlMulti)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ClusterConnection)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_EasyPerformOnThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
