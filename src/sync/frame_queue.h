// A bounded pool of pre-allocated frame buffers between one producer thread
// and one consumer thread. Buffers circulate between a free list and a filled
// list under one lock; a full pool refuses new frames instead of growing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "sync/event.h"

namespace kestrel {

inline constexpr int kPacketInfoSize = 32;

// A frame as pushed and popped. For a pool buffer, data is its own storage.
struct PacketRecord {
    std::uint8_t* data = nullptr;
    int capacity = 0;  // bytes of storage behind data
    int length = 0;    // valid bytes in data
    // Side information carried unchanged with the frame; the network client
    // puts the frame's DateTime record in the first 16 bytes.
    std::uint8_t info[kPacketInfoSize] = {};
    std::uint32_t created = 0;  // tick count (ms) when the record was made
};

class FrameQueue {
public:
    explicit FrameQueue(std::string label);
    virtual ~FrameQueue();
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // Signalled while at least one frame waits; for waiting together with other events.
    virtual ManualResetEvent& GetNotEmptyEvent();

    // Adds count buffers of max(size, 16) bytes to the free list. False when a
    // buffer cannot be allocated; the buffers made so far stay in the pool.
    bool Allocate(int size, int count);

    // Producer: copies record.length bytes and the info into a free buffer.
    // False when no buffer is free or the frame does not fit a buffer
    // (the pool is then unchanged).
    bool Push(const PacketRecord& record);

    // Consumer: moves the oldest frame into record (data, length, info).
    // False when nothing waits. record.capacity must be at least the frame's
    // length; a frame that does not fit is dropped (false) rather than cut.
    virtual bool Pop(PacketRecord& record);

    const std::string& Label() const { return label_; }
    int PoolCount() const;
    int FreeCount() const;
    int FilledCount() const;

private:
    struct Buffer {
        PacketRecord record;
        Buffer* next = nullptr;
    };
    struct List {
        Buffer* head = nullptr;
        Buffer* tail = nullptr;
        int count = 0;
        void PushBack(Buffer* b);
        Buffer* PopFront();
    };
    static void FreeList(List& list);

    std::string label_;
    mutable std::mutex lock_;
    ManualResetEvent notEmptyEvent_;
    List filledList_;
    List freeList_;
    int poolCount_ = 0;
};

}  // namespace kestrel
