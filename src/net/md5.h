// MD5 message digest (RFC 1321), used for the login digest of the password.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrel {

using Md5Digest = std::array<std::uint8_t, 16>;

// Incremental digest: Update any number of times, then Final once.
class Md5 {
public:
    Md5();
    void Update(const void* data, std::size_t length);
    Md5Digest Final();

private:
    void Transform(const std::uint8_t* block);

    std::uint32_t state_[4];
    std::uint64_t bitCount_ = 0;
    std::uint8_t buffer_[64] = {};
    std::size_t buffered_ = 0;
};

Md5Digest ComputeMd5(const void* data, std::size_t length);
inline Md5Digest ComputeMd5(std::string_view text) { return ComputeMd5(text.data(), text.size()); }

}  // namespace kestrel
