#include "sync/worker_thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrel {

WorkerThread::WorkerThread() = default;

WorkerThread::~WorkerThread() {
    // Safety net only; see the header: the derived class has stopped us already.
    stopEvent.Set();
    std::lock_guard lock(threadLock_);
    JoinLocked();
}

bool WorkerThread::HasThread() const {
    std::lock_guard lock(threadLock_);
    return thread_.joinable() && !exited_.IsSet();
}

void WorkerThread::JoinLocked() {
    if (thread_.joinable()) thread_.join();
}

int WorkerThread::StartThread(ThreadPriority priority) {
    running.store(1, std::memory_order_release);
    std::lock_guard lock(threadLock_);
    if (thread_.joinable()) {
        if (!exited_.IsSet()) return 0;
        thread_.join();  // Run returned by itself; its thread may be replaced
    }
    stopEvent.Reset();
    exited_.Reset();
    priority_ = priority;
    try {
        thread_ = std::thread(&WorkerThread::Body, this);
    } catch (const std::system_error& e) {
        running.store(0, std::memory_order_release);
        return -(e.code().value() ? e.code().value() : EAGAIN);
    }
    return 1;
}

int WorkerThread::StopThread() {
    stopEvent.Set();
    std::lock_guard lock(threadLock_);
    JoinLocked();
    return 1;
}

void WorkerThread::WaitForExit() {
    running.store(0, std::memory_order_release);
    std::lock_guard lock(threadLock_);
    if (!thread_.joinable()) return;
    if (exited_.Wait(5000)) thread_.join();
}

void WorkerThread::Body() {
    if (priority_ == ThreadPriority::AboveNormal) {
        // A lower nice value for this thread only; without CAP_SYS_NICE it stays normal.
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -2);
    }
    Run();
    running.store(0, std::memory_order_release);
    exited_.Set();
}

}  // namespace kestrel
