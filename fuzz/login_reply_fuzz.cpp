// libFuzzer target for the login reply: the DVR's bytes, cut into reads at
// places the input chooses, are collected into replies as the client does.
// Every cut must give the same answers as the whole input read at once, and a
// reply is never taken before it is decided or from bytes it does not have.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/wire_protocol.h"

namespace {

struct Answer {
    kestrel::LoginReplyKind kind;
    std::uint16_t reason;
    bool operator==(const Answer& o) const { return kind == o.kind && reason == o.reason; }
};

// The answers the client takes from the stream read in chunks of `chunk`
// bytes: waits, then the final answer (none when the input ends first).
std::vector<Answer> Collect(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
    std::vector<Answer> answers;
    std::vector<std::uint8_t> held;
    for (std::size_t at = 0; at < size; at += chunk) {
        const std::size_t n = std::min(chunk, size - at);
        held.insert(held.end(), data + at, data + at + n);
        for (std::size_t length; (length = kestrel::LoginReplyLength(held.data(), held.size())) != 0;) {
            if (length > held.size() || length > kestrel::kLoginReplySize) std::abort();
            const kestrel::LoginReply reply = kestrel::ParseLoginReply(held.data(), length);
            // What the bytes held say already cannot change with more of them.
            const std::size_t all = std::min(held.size(), kestrel::kLoginReplySize);
            if (kestrel::ParseLoginReply(held.data(), all).kind != reply.kind) std::abort();
            if (reply.kind != kestrel::LoginReplyKind::Refused && reply.reason != 0) std::abort();
            answers.push_back({reply.kind, reply.reason});
            if (reply.kind != kestrel::LoginReplyKind::Wait) return answers;
            if (length != kestrel::kLoginReplySize) std::abort();  // a wait is taken whole
            held.erase(held.begin(), held.begin() + long(length));
        }
        if (held.size() >= kestrel::kLoginReplySize) std::abort();  // undecided with a whole reply held
    }
    return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] % 23;
    const std::vector<Answer> cut = Collect(data + 1, size - 1, chunk);
    const std::vector<Answer> whole = Collect(data + 1, size - 1, size);
    if (cut != whole) std::abort();
    return 0;
}
