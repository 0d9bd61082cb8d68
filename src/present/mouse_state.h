// The last mouse event on the video window, handed from the window's input
// handlers (user-interface thread) to the network client's thread, which
// forwards it to a recorder as a remote mouse command.
#pragma once

#include <atomic>

#include "sync/event.h"

namespace kestrel {

// Values of MouseRemoteState::button.
enum MouseButtonState : int {
    kMouseNoButton = 0,
    kMouseLeftHeld = 1,
    kMouseRightHeld = 2,
    kMouseLeftDoubleClick = 3,
    kMouseRightDoubleClick = 4,
};

struct MouseEvent {
    int button = 0;
    int x = 0;
    int y = 0;
    int width = 0;   // client size at the event
    int height = 0;
};

// Single words shared without a lock: the writer stores the fields and then
// raises pending; the reader clears pending and copies them. A copy may mix
// two events written in quick succession; the later event then raises
// pending again, so the reader always ends up with the latest one.
//
// The pending event mirrors pending, so the reader can sleep until an event
// is recorded instead of looking at pending from time to time.
class MouseRemoteState {
public:
    // Writer side.
    void Record(int buttonValue, int xValue, int yValue, int widthValue, int heightValue) {
        button.store(buttonValue, std::memory_order_relaxed);
        x.store(xValue, std::memory_order_relaxed);
        y.store(yValue, std::memory_order_relaxed);
        width.store(widthValue, std::memory_order_relaxed);
        height.store(heightValue, std::memory_order_relaxed);
        pending.store(true, std::memory_order_release);
        pendingEvent_.Set();
    }

    // Reader side: false when nothing new was recorded since the last take.
    bool Take(MouseEvent& out) {
        // Clearing before copying: an event written meanwhile raises pending
        // (and the event) again instead of being lost. The event goes first:
        // a writer that sets it after this sees its pending taken or kept, and
        // the reader at worst wakes once for nothing.
        pendingEvent_.Reset();
        if (!pending.exchange(false, std::memory_order_acq_rel)) return false;
        out = Peek();
        return true;
    }

    // Reader side: clears a wake-up left behind by a Take that raced a
    // Record; keeps the event signalled while an event is pending. Returns pending.
    bool Rearm() {
        pendingEvent_.Reset();
        if (!pending.load(std::memory_order_acquire)) return false;
        pendingEvent_.Set();
        return true;
    }

    MouseEvent Peek() const {
        return {button.load(std::memory_order_relaxed), x.load(std::memory_order_relaxed),
                y.load(std::memory_order_relaxed), width.load(std::memory_order_relaxed),
                height.load(std::memory_order_relaxed)};
    }

    // Signalled from Record until the next Take; waited on, never set, by the reader.
    const ManualResetEvent& PendingEvent() const { return pendingEvent_; }

    std::atomic<int> button{0};
    std::atomic<int> x{0};
    std::atomic<int> y{0};
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    std::atomic<bool> pending{false};

private:
    ManualResetEvent pendingEvent_;
};

}  // namespace kestrel
