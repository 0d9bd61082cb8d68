// libFuzzer target for the dynamic-address reply: the server's bytes, cut into
// reads at places the input chooses, are collected into one reply as the
// client does. Every cut must give the answer of the whole input, and the
// answer must be a dotted address with the port of bytes 8 and 9.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/wire_protocol.h"

namespace {

struct Answer {
    bool decided = false;
    bool ok = false;
    std::string address;
    std::uint16_t port = 0;
    bool operator==(const Answer& o) const {
        return decided == o.decided && ok == o.ok && address == o.address && port == o.port;
    }
};

Answer Collect(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
    Answer answer;
    std::vector<std::uint8_t> held;
    for (std::size_t at = 0; at < size; at += chunk) {
        const std::size_t n = std::min(chunk, size - at);
        held.insert(held.end(), data + at, data + at + n);
        const std::size_t length = kestrel::DdnsReplyLength(held.data(), held.size());
        if (length == 0) {
            if (held.size() >= kestrel::kDdnsReplySize) std::abort();
            continue;
        }
        if (length > held.size() || length > kestrel::kDdnsReplySize) std::abort();
        const kestrel::DdnsReply reply = kestrel::ParseDdnsReply(held.data(), length);
        answer.decided = true;
        answer.ok = reply.ok;
        answer.address = reply.address;
        answer.port = reply.port;
        if (reply.ok) {
            char dotted[16];
            std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", held[4], held[5], held[6], held[7]);
            if (reply.address != dotted || reply.port != (held[8] | (held[9] << 8))) std::abort();
        } else if (!reply.address.empty() || reply.port != 0) {
            std::abort();
        }
        return answer;
    }
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] % 11;
    if (!(Collect(data + 1, size - 1, chunk) == Collect(data + 1, size - 1, size))) std::abort();
    return 0;
}
