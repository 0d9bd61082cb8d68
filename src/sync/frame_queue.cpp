/*
 * Passes frames by copying them through buffers that move between two lists. Allocate has to come
 * first, as a queue without buffers refuses a Push. Push fills the first free buffer and queues
 * it; Pop copies out the oldest and frees its buffer. The event is set and reset while lock_ is
 * held, so it follows the filled list.
 */
#include "sync/frame_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "sync/clock.h"

namespace kestrel {

void FrameQueue::List::PushBack(Buffer* b) {
    b->next = nullptr;
    if (tail) tail->next = b;
    else head = b;
    tail = b;
    ++count;
}

FrameQueue::Buffer* FrameQueue::List::PopFront() {
    Buffer* b = head;
    if (!b) return nullptr;
    head = b->next;
    if (!head) tail = nullptr;
    b->next = nullptr;
    --count;
    return b;
}

void FrameQueue::FreeList(List& list) {
    while (Buffer* b = list.PopFront()) {
        delete[] b->record.data;
        delete b;
    }
}

FrameQueue::FrameQueue(std::string label) : label_(std::move(label)) {}

FrameQueue::~FrameQueue() {
    // No lock is taken: both threads must be done with the queue by now.
    FreeList(filledList_);
    FreeList(freeList_);
}

ManualResetEvent& FrameQueue::GetNotEmptyEvent() { return notEmptyEvent_; }

bool FrameQueue::Allocate(int size, int count) {
    const int capacity = std::max(size, 16);
    for (int i = 0; i < count; ++i) {
        Buffer* b = new (std::nothrow) Buffer;
        if (!b) return false;
        b->record.data = new (std::nothrow) std::uint8_t[static_cast<std::size_t>(capacity)];
        if (!b->record.data) {
            delete b;
            return false;
        }
        b->record.capacity = capacity;
        b->record.length = 0;
        b->record.created = TickCount();
        // Taken per buffer, so the memory is allocated outside the lock.
        std::lock_guard lock(lock_);
        freeList_.PushBack(b);
        ++poolCount_;
    }
    return true;
}

bool FrameQueue::Push(const PacketRecord& record) {
    if (record.length < 0 || (record.length > 0 && !record.data)) return false;
    std::lock_guard lock(lock_);
    // Looks at the head without removing it, so a refused frame leaves the free list as it was.
    Buffer* b = freeList_.head;
    if (!b || record.length > b->record.capacity) return false;
    freeList_.PopFront();
    if (record.length > 0) std::memcpy(b->record.data, record.data, static_cast<std::size_t>(record.length));
    std::memcpy(b->record.info, record.info, kPacketInfoSize);
    b->record.length = record.length;
    filledList_.PushBack(b);
    notEmptyEvent_.Set();
    return true;
}

bool FrameQueue::Pop(PacketRecord& record) {
    std::lock_guard lock(lock_);
    Buffer* b = filledList_.PopFront();
    if (!b) return false;
    // Must happen under lock_: after unlocking, a Push could slip in and have its signal wiped,
    // leaving a frame queued with the event unset.
    if (!filledList_.head) notEmptyEvent_.Reset();
    const bool fits = record.data && b->record.length <= record.capacity;
    if (fits) {
        if (b->record.length > 0) std::memcpy(record.data, b->record.data, static_cast<std::size_t>(b->record.length));
        std::memcpy(record.info, b->record.info, kPacketInfoSize);
        record.length = b->record.length;
    }
    // The buffer goes back even when the frame did not fit; otherwise each such frame would shrink
    // the pool.
    freeList_.PushBack(b);
    return fits;
}

int FrameQueue::PoolCount() const {
    std::lock_guard lock(lock_);
    return poolCount_;
}

int FrameQueue::FreeCount() const {
    std::lock_guard lock(lock_);
    return freeList_.count;
}

int FrameQueue::FilledCount() const {
    std::lock_guard lock(lock_);
    return filledList_.count;
}

}  // namespace kestrel
