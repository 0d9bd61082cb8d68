// Base of the objects that own one thread (the engine, the network client,
// the export job). The thread runs the virtual Run(); a loop in Run keeps going
// while IsRunning() and leaves when the stop event is signalled.
//
// A derived class must call StopThread() (or WaitForExit()) in its own
// destructor: by the time this base destructor runs, the derived part that Run
// uses is already gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sync/event.h"

namespace kestrel {

enum class ThreadPriority { Normal, AboveNormal };

class WorkerThread {
public:
    WorkerThread();
    virtual ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Sets running. Returns 0 (and does nothing else) while a thread still runs,
    // 1 when a new thread was started, and a negative errno when the thread
    // could not be created. Linux lets unprivileged processes lower but not
    // raise priorities, so AboveNormal is a request that may stay unmet.
    int StartThread(ThreadPriority priority = ThreadPriority::Normal);
    // Signals the stop event and waits without a limit for the thread to end. Returns 1.
    // Called from the thread itself (say, by a listener it calls), it only
    // signals: a thread cannot wait for its own end.
    int StopThread();
    // Clears running and waits up to 5000 ms for the thread to end, without
    // signalling the stop event; the thread is joined when it ended in time.
    void WaitForExit();

    bool IsRunning() const { return running.load(std::memory_order_acquire) != 0; }
    // True while a started thread has not yet returned from Run. Never blocks
    // for long: any thread may ask, the thread itself too, also while another
    // thread waits in StopThread for it to end.
    bool HasThread() const;
    // True when called on the thread that runs Run.
    bool InThread() const;

protected:
    virtual void Run() = 0;

    // What Run's loop checks: cleared to ask the loop to end at its next turn.
    std::atomic<int> running{0};
    ManualResetEvent stopEvent;

private:
    void Body();
    // Takes the thread out for joining, or waits while another caller joins it.
    // Joins happen without threadLock_ held, so that the thread, on its way
    // out, can still take the lock (HasThread) without a deadlock.
    std::thread TakeForJoin(std::unique_lock<std::mutex>& lock);
    void JoinDone(std::thread& taken);
    bool InThreadLocked() const;

    ThreadPriority priority_ = ThreadPriority::Normal;
    mutable std::mutex threadLock_;  // guards thread_, threadId_ and joining_ (held briefly, never across a join)
    std::condition_variable joined_;  // a join by another caller ended
    std::thread thread_;
    std::thread::id threadId_;
    bool joining_ = false;     // a caller joins the thread taken out of thread_
    ManualResetEvent exited_;  // signalled when Body leaves Run
};

}  // namespace kestrel
