#pragma once

#include <functional>
#include <thread>

namespace kelpforge::core::lang {

// The one rule for the threads of pools, schedulers and transports, whose last owner may be
// dropped on one of their own threads (a task or callback holding the last reference):
//  - what the thread works on lives in a shared state that the thread's body holds itself
//    (a std::shared_ptr captured by the body), never in the owner, so the owner may go first;
//  - the owner's release() joins the thread, except on the thread itself, which cannot join
//    itself: it is then handed to the orphanage and joined by joinOrphans() once it has ended
//    (the launcher calls it last, and it runs at exit), so every thread still has a joiner.
class WorkerThread {
public:
    WorkerThread() = default;
    explicit WorkerThread(std::function<void()> body);
    WorkerThread(WorkerThread&& other) noexcept = default;
    WorkerThread& operator=(WorkerThread&& other) noexcept;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread();

    // Joins the thread, or hands it to the orphanage when called on the thread itself.
    void release();
    bool running() const { return thread_.joinable(); }
    bool isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

    // Joins every thread released on itself, but the calling one. Its threads only end their
    // loops, so this waits briefly.
    static void joinOrphans();

private:
    std::thread thread_;
};

} // namespace kelpforge::core::lang
