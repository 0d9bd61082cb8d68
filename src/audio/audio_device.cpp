/*
 * Gives a ring's writer and its player atomic access byte by byte; offsets are neither checked nor
 * wrapped here, so callers must reduce them to the ring's length first.
 */
#include "audio/audio_device.h"

#include <atomic>

namespace kestrel {

void StoreRingByte(std::uint8_t* ring, std::uint32_t offset, std::uint8_t value) {
    std::atomic_ref<std::uint8_t>(ring[offset]).store(value, std::memory_order_relaxed);
}

std::uint8_t LoadRingByte(std::uint8_t* ring, std::uint32_t offset) {
    return std::atomic_ref<std::uint8_t>(ring[offset]).load(std::memory_order_relaxed);
}

void FillRing(std::uint8_t* ring, std::uint32_t size, std::uint8_t value) {
    for (std::uint32_t i = 0; i < size; ++i) StoreRingByte(ring, i, value);
}

}  // namespace kestrel
