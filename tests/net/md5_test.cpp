/*
 * Checks ComputeMd5 against known digests written as hex text, then takes its result as the
 * reference for an Md5 object fed the same bytes in two pieces.
 */
#include "net/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel {
namespace {

// High nibble first and in lower case, so 0xD4 gives "d4", the form the expected digests are
// compared in.
std::string Hex(const Md5Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

TEST(Md5, ReferenceSuite) {
    const struct {
        const char* message;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Hex(ComputeMd5(c.message)), c.digest) << '"' << c.message << '"';
}

// Padding lands differently around 55/56/64 bytes; pieces of any size must give the one-shot digest.
TEST(Md5, IncrementalUpdatesMatchOneShot) {
    std::string message;
    // Stepping by 7 repeats only every 26 letters, so neighbouring 64-byte blocks differ and
    // mixing them up would show.
    for (int i = 0; i < 200; ++i) message += char('A' + (i * 7) % 26);
    // 55 bytes plus the 0x80 byte and the 8-byte length fill one 64-byte block exactly; 56 spill
    // into a second, and 119/120 repeat that edge one block later.
    for (std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 200u}) {
        const std::string part = message.substr(0, length);
        const Md5Digest whole = ComputeMd5(part);
        // Split 0 makes the first Update empty; at length 63 the last split, 63, empties the
        // second.
        for (std::size_t split = 0; split <= length; split += 9) {
            Md5 md5;
            md5.Update(part.data(), split);
            md5.Update(part.data() + split, length - split);
            EXPECT_EQ(md5.Final(), whole) << "length " << length << " split " << split;
        }
    }
}

}  // namespace
}  // namespace kestrel
