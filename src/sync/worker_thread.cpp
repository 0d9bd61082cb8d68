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
    std::unique_lock lock(threadLock_);
    if (InThreadLocked()) {
        thread_.detach();  // destroyed by its own thread: it cannot wait for itself
        return;
    }
    std::thread taken = TakeForJoin(lock);
    lock.unlock();
    JoinDone(taken);
}

bool WorkerThread::InThreadLocked() const {
    return threadId_ != std::thread::id() && threadId_ == std::this_thread::get_id();
}

bool WorkerThread::InThread() const {
    std::lock_guard lock(threadLock_);
    return InThreadLocked();
}

bool WorkerThread::HasThread() const {
    std::lock_guard lock(threadLock_);
    return (thread_.joinable() || joining_) && !exited_.IsSet();
}

std::thread WorkerThread::TakeForJoin(std::unique_lock<std::mutex>& lock) {
    joined_.wait(lock, [&] { return !joining_; });
    if (!thread_.joinable()) return {};
    joining_ = true;
    return std::move(thread_);
}

void WorkerThread::JoinDone(std::thread& taken) {
    if (!taken.joinable()) return;
    taken.join();
    std::lock_guard lock(threadLock_);
    joining_ = false;
    threadId_ = std::thread::id();
    joined_.notify_all();
}

int WorkerThread::StartThread(ThreadPriority priority) {
    running.store(1, std::memory_order_release);
    std::unique_lock lock(threadLock_);
    if (InThreadLocked()) return 0;  // asked by the running thread itself
    joined_.wait(lock, [&] { return !joining_; });
    if (thread_.joinable()) {
        if (!exited_.IsSet()) return 0;
        thread_.join();  // Run returned by itself; what is left of its thread ends at once
    }
    stopEvent.Reset();
    exited_.Reset();
    priority_ = priority;
    try {
        thread_ = std::thread(&WorkerThread::Body, this);
    } catch (const std::system_error& e) {
        running.store(0, std::memory_order_release);
        threadId_ = std::thread::id();
        return -(e.code().value() ? e.code().value() : EAGAIN);
    }
    threadId_ = thread_.get_id();
    return 1;
}

int WorkerThread::StopThread() {
    stopEvent.Set();
    std::unique_lock lock(threadLock_);
    if (InThreadLocked()) return 1;  // the loop sees the stop event at its next turn
    std::thread taken = TakeForJoin(lock);
    lock.unlock();
    JoinDone(taken);
    return 1;
}

void WorkerThread::WaitForExit() {
    running.store(0, std::memory_order_release);
    std::unique_lock lock(threadLock_);
    if (InThreadLocked()) return;
    std::thread taken = TakeForJoin(lock);
    if (!taken.joinable()) return;
    lock.unlock();
    if (exited_.Wait(5000)) {
        JoinDone(taken);
        return;
    }
    // Still running: it stays ours to stop later.
    lock.lock();
    thread_ = std::move(taken);
    joining_ = false;
    joined_.notify_all();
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
