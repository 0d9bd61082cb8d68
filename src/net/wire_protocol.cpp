/*
 * Turns requests, replies and frame stamps into wire bytes and back, without keeping any state
 * between calls. Control messages share one layout: four start bytes, four hex digits for the
 * length of the whole message, four for its code or result, then four per parameter. The
 * dynamic-address messages instead carry raw bytes behind their own marker. For both kinds of
 * reply, a length function first tells from the bytes held whether the reply is complete, and the
 * matching parse function then reads it.
 */
#include "net/wire_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/calendar.h"
#include "net/md5.h"

namespace kestrel {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::uint8_t kControlStart[4] = {0x00, 0x00, 0x01, kControlCode};
constexpr std::uint8_t kDdnsMarker[4] = {0x55, 0xAA, 0x55, 0xAA};

// Fills the four places from the last digit backwards and writes no terminator, so it can write
// straight into the middle of a message. 44 becomes "002C"; bits above the low 16 are dropped, so
// 0x12345 becomes "2345".
void PutHex4(std::uint8_t* out, unsigned value) {
    value &= 0xFFFF;
    for (int i = 3; i >= 0; --i) {
        out[i] = std::uint8_t(kHexDigits[value & 0xF]);
        value >>= 4;
    }
}

// Start code, length and code of a control message into out[0..12).
void PutControlHeader(std::uint8_t* out, std::size_t length, std::uint16_t code) {
    // The length counts these 12 header bytes too, so callers pass the size of the whole buffer.
    std::memcpy(out, kControlStart, 4);
    PutHex4(out + 4, unsigned(length));
    PutHex4(out + 8, code);
}

// The -1 lets ReadHex4 tell a foreign character from the digit 0.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string WriteHex4(unsigned value) {
    std::string text(4, '0');
    PutHex4(reinterpret_cast<std::uint8_t*>(text.data()), value);
    return text;
}

std::string WriteHex2(std::uint8_t value) {
    return std::string{kHexDigits[value >> 4], kHexDigits[value & 0xF]};
}

// One bad character discards the digits already read: "00G3" gives 0, just as "0000" does, so
// callers can't tell the two apart.
std::uint16_t ReadHex4(const char* four) {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = HexDigitValue(four[i]);
        if (digit < 0) return 0;
        value = value * 16 + unsigned(digit);
    }
    return std::uint16_t(value);
}

std::array<std::uint8_t, kLoginRequestSize> BuildLoginRequest(std::string_view password) {
    std::array<std::uint8_t, kLoginRequestSize> out{};
    PutControlHeader(out.data(), out.size(), kLoginRequestCode);
    const Md5Digest digest = ComputeMd5(password);
    // Each digest byte becomes two digits, high half first: 0xA7 at index 1 puts 'A' at 14 and '7'
    // at 15. The 16 bytes of an MD5 digest thus fill offsets 12 to 43, the rest of the 44-byte
    // request.
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[12 + 2 * i] = std::uint8_t(kHexDigits[digest[i] >> 4]);
        out[13 + 2 * i] = std::uint8_t(kHexDigits[digest[i] & 0xF]);
    }
    return out;
}

std::array<std::uint8_t, kKeyCommandSize> BuildKeyCommand(unsigned keyCode) {
    std::array<std::uint8_t, kKeyCommandSize> out{};
    PutControlHeader(out.data(), out.size(), kKeyCommandCode);
    // Only the low byte of the key code is sent, so the first two of the four digits are always
    // "00".
    PutHex4(out.data() + 12, keyCode & 0xFF);
    return out;
}

std::array<std::uint8_t, kLogoutRequestSize> BuildLogoutRequest() {
    std::array<std::uint8_t, kLogoutRequestSize> out{};
    PutControlHeader(out.data(), out.size(), kLogoutRequestCode);
    return out;
}

std::array<std::uint8_t, kMouseCommandSize> BuildMouseCommand(unsigned buttonWord, unsigned width, unsigned height,
                                                              unsigned x, unsigned y) {
    std::array<std::uint8_t, kMouseCommandSize> out{};
    PutControlHeader(out.data(), out.size(), kMouseCommandCode);
    // Five words of four digits follow the header and end exactly at byte 32. A negative
    // coordinate converted to unsigned would arrive as its low 16 bits.
    PutHex4(out.data() + 12, buttonWord);
    PutHex4(out.data() + 16, width);
    PutHex4(out.data() + 20, height);
    PutHex4(out.data() + 24, x);
    PutHex4(out.data() + 28, y);
    return out;
}

LoginReply ParseLoginReply(const std::uint8_t* chunk, std::size_t length) {
    LoginReply reply;
    // The length test comes first because the marker and the result field together reach up to
    // byte 11. Every early return hands back the default kind, Error.
    if (chunk == nullptr || length < 12 || std::memcmp(chunk, kControlStart, 4) != 0) return reply;
    const std::uint16_t result = ReadHex4(chunk + 8);
    switch (result) {
        case kLoginWait:
            reply.kind = LoginReplyKind::Wait;
            break;
        case kLoginAccepted:
            reply.kind = LoginReplyKind::Accepted;
            break;
        case kLoginRefused:
        case kLoginRefusedToo:
            // A refusal must carry its reason.
            if (length < 16) return reply;
            reply.kind = LoginReplyKind::Refused;
            reply.reason = ReadHex4(chunk + 12);
            break;
        default:
            break;
    }
    return reply;
}

namespace {

// True when the first bytes held differ from the marker they must begin with.
bool MarkerBroken(const std::uint8_t* held, std::size_t length, const std::uint8_t* marker) {
    // Compares only as many bytes as have arrived, so a correct but partial marker is not yet
    // broken: a lone 0x00 still passes for a control message.
    return std::memcmp(held, marker, std::min<std::size_t>(length, 4)) != 0;
}

}  // namespace

std::size_t LoginReplyLength(const std::uint8_t* held, std::size_t length) {
    if (held == nullptr || length == 0) return 0;
    // A wrong marker ends the wait at once; the count is nonzero, and capped at one reply's size.
    if (MarkerBroken(held, length, kControlStart)) return std::min(length, kLoginReplySize);
    if (length < 12) return 0;
    switch (ReadHex4(held + 8)) {
        case kLoginAccepted:
            // Twelve bytes are enough to accept. Reason digits that have already arrived are
            // counted in, up to 16: 12 held gives 12, 14 gives 14, 20 gives 16.
            return std::min(length, kLoginReplySize);
        case kLoginWait:
        case kLoginRefused:
        case kLoginRefusedToo:
            // A wait is taken whole, so the reply after it starts where it ends.
            return length >= kLoginReplySize ? kLoginReplySize : 0;
        default:
            // The header alone is enough for ParseLoginReply to report an Error.
            return 12;
    }
}

const char* LoginRefusalText(unsigned reason) {
    switch (reason) {
        case kReasonTooManyClients:
            return "Too many client.";
        case kReasonBadPassword:
            return "Incorrect password.";
        case kReasonBadNetwork:
            return "Bad network";
        default:
            return "Unkown error.";
    }
}

std::array<std::uint8_t, kDdnsQuerySize> BuildDdnsQuery(std::string_view dvrName) {
    std::array<std::uint8_t, kDdnsQuerySize> out{};
    std::memcpy(out.data(), kDdnsMarker, 4);
    // Eight bytes of name; a shorter one is zero-terminated by the zero fill.
    std::memcpy(out.data() + 4, dvrName.data(), std::min<std::size_t>(dvrName.size(), 8));
    return out;
}

DdnsReply ParseDdnsReply(const std::uint8_t* chunk, std::size_t length) {
    DdnsReply reply;
    if (chunk == nullptr || length < 10 || std::memcmp(chunk, kDdnsMarker, 4) != 0) return reply;
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", chunk[4], chunk[5], chunk[6], chunk[7]);
    reply.ok = true;
    reply.address = text;
    // The port is binary, low byte first: 0x89 0x22 gives 0x2289, or 8841.
    reply.port = std::uint16_t(chunk[8] | (chunk[9] << 8));
    return reply;
}

std::size_t DdnsReplyLength(const std::uint8_t* held, std::size_t length) {
    if (held == nullptr || length == 0) return 0;
    if (MarkerBroken(held, length, kDdnsMarker)) return std::min(length, kDdnsReplySize);
    return length >= kDdnsReplySize ? kDdnsReplySize : 0;
}

// Two parameters make 12 + 8 = 20 bytes, so the length field reads "0014".
std::vector<std::uint8_t> BuildControlMessage(std::uint16_t code, const std::vector<std::uint16_t>& parameters) {
    std::vector<std::uint8_t> out(kControlHeaderSize + 4 * parameters.size());
    PutControlHeader(out.data(), out.size(), code);
    for (std::size_t i = 0; i < parameters.size(); ++i) PutHex4(out.data() + 12 + 4 * i, parameters[i]);
    return out;
}

// The result travels in the code field and the reason as the single parameter, giving the 16 bytes
// that LoginReplyLength waits for.
std::vector<std::uint8_t> BuildLoginReply(std::uint16_t result, std::uint16_t reason) {
    return BuildControlMessage(result, {reason});
}

std::array<std::uint8_t, kFrameStampSize> BuildFrameStamp(const FrameStamp& stamp) {
    std::array<std::uint8_t, kFrameStampSize> out{};
    PutControlHeader(out.data(), out.size(), kFrameStampCode);
    const DateTime& t = stamp.time;
    const bool timed = stamp.hasTime;
    // Without a time, all six fields go out as 0 whatever stamp.time holds, which ParseFrameStamp
    // reads back as no time.
    const unsigned fields[7] = {unsigned(stamp.channel), timed ? t.year : 0u,   timed ? t.month : 0u,
                                timed ? t.day : 0u,      timed ? t.hour : 0u,   timed ? t.minute : 0u,
                                timed ? t.second : 0u};
    for (std::size_t i = 0; i < 7; ++i) PutHex4(out.data() + 12 + 4 * i, fields[i]);
    return out;
}

bool ParseFrameStamp(const std::uint8_t* message, std::size_t length, FrameStamp& out) {
    if (message == nullptr || length != kFrameStampSize) return false;
    if (ReadHex4(message + 4) != kFrameStampSize || ReadHex4(message + 8) != kFrameStampCode) return false;
    std::uint16_t f[7];
    for (std::size_t i = 0; i < 7; ++i) f[i] = ReadHex4(message + 12 + 4 * i);
    if (f[0] >= kMaxChannels) return false;
    // Filled in locally and copied to out only at the end, so a rejected date leaves the caller's
    // stamp as it was.
    FrameStamp stamp;
    stamp.channel = f[0];
    const bool none = f[1] == 0 && f[2] == 0 && f[3] == 0 && f[4] == 0 && f[5] == 0 && f[6] == 0;
    if (!none) {
        DateTime& t = stamp.time;
        t.year = f[1];
        t.month = f[2];
        t.day = f[3];
        t.hour = f[4];
        t.minute = f[5];
        t.second = f[6];
        if (!IsTimestampDate(t)) return false;
        // The day of week isn't on the wire; it is worked out once the date has passed the check.
        t.dayOfWeek = std::uint16_t(DayOfWeek(t));
        stamp.hasTime = true;
    }
    out = stamp;
    return true;
}

}  // namespace kestrel
