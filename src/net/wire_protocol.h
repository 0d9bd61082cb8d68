// Bytes on the two TCP connections of the network client: the DVR's control
// messages (requests, login reply, stream messages) and the dynamic-address
// query. Numbers travel as fixed-width uppercase hexadecimal text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"

namespace kestrel {

inline constexpr std::uint16_t kDefaultDvrPort = 8841;
inline constexpr std::uint16_t kDefaultDdnsPort = 1800;

// Start-code bytes of the stream units.
inline constexpr std::uint8_t kVideoDeltaCode = 0xF8;
inline constexpr std::uint8_t kVideoKeyCode = 0xF9;
inline constexpr std::uint8_t kAudioCode = 0xFA;
inline constexpr std::uint8_t kControlCode = 0xFE;

// Message codes of ControlMessages.
inline constexpr std::uint16_t kLoginRequestCode = 0x0081;
inline constexpr std::uint16_t kKeyCommandCode = 0x0085;
inline constexpr std::uint16_t kLogoutRequestCode = 0x0086;
inline constexpr std::uint16_t kMouseCommandCode = 0x0089;
inline constexpr std::uint16_t kStatusOneCode = 0x0007;
inline constexpr std::uint16_t kStatusFiveCode = 0x0008;
inline constexpr std::uint16_t kServerCloseCode = 0x000B;
// Sent by `kestrel serve` ahead of the frames it describes (recorders send no
// such message, and a client that does not know the code ignores it): the
// channel the stream shows and the recorder's clock at the next frames.
inline constexpr std::uint16_t kFrameStampCode = 0x00A1;

inline constexpr std::size_t kControlHeaderSize = 12;
inline constexpr std::size_t kLoginRequestSize = 44;
inline constexpr std::size_t kKeyCommandSize = 16;
inline constexpr std::size_t kLogoutRequestSize = 12;
inline constexpr std::size_t kMouseCommandSize = 32;
inline constexpr std::size_t kFrameStampSize = 40;  // channel, year, month, day, hour, minute, second
inline constexpr std::size_t kDdnsQuerySize = 12;
// Login and dynamic-address replies are read in chunks of at most this size.
inline constexpr std::size_t kReplyChunkSize = 32768;
inline constexpr std::size_t kLoginReplySize = 16;
inline constexpr std::size_t kDdnsReplySize = 10;

// Login results carried by the reply.
inline constexpr std::uint16_t kLoginWait = 1;
inline constexpr std::uint16_t kLoginRefused = 2;
inline constexpr std::uint16_t kLoginAccepted = 3;
inline constexpr std::uint16_t kLoginRefusedToo = 4;

// Refusal reasons.
inline constexpr std::uint16_t kReasonTooManyClients = 1;
inline constexpr std::uint16_t kReasonBadPassword = 2;
inline constexpr std::uint16_t kReasonBadNetwork = 3;

// "%04X" of the value reduced to 16 bits, and "%02X" of a byte.
std::string WriteHex4(unsigned value);
std::string WriteHex2(std::uint8_t value);
// Exactly four characters; any character outside 0-9, A-F, a-f makes the value 0.
std::uint16_t ReadHex4(const char* four);
inline std::uint16_t ReadHex4(const std::uint8_t* four) { return ReadHex4(reinterpret_cast<const char*>(four)); }

// Client requests. The password's bytes are digested as they stand, whatever their length.
std::array<std::uint8_t, kLoginRequestSize> BuildLoginRequest(std::string_view password);
std::array<std::uint8_t, kKeyCommandSize> BuildKeyCommand(unsigned keyCode);
std::array<std::uint8_t, kLogoutRequestSize> BuildLogoutRequest();
std::array<std::uint8_t, kMouseCommandSize> BuildMouseCommand(unsigned buttonWord, unsigned width, unsigned height,
                                                              unsigned x, unsigned y);

enum class LoginReplyKind { Wait, Accepted, Refused, Error };

struct LoginReply {
    LoginReplyKind kind = LoginReplyKind::Error;
    std::uint16_t reason = 0;  // with Refused only
};

// A chunk without the control marker, too short for the fields it must carry,
// or with an unknown result is an Error.
LoginReply ParseLoginReply(const std::uint8_t* chunk, std::size_t length);

// TCP may cut a reply anywhere, so the client collects bytes until the reply
// is whole. Given the bytes held so far, the length of the reply they begin
// with, or 0 while more must come. A reply that is already known to be wrong
// (its marker, or an unknown result) is complete with what is held, so its
// parse reports the error at once; an acceptance needs no reason field.
std::size_t LoginReplyLength(const std::uint8_t* held, std::size_t length);

// The text recorded for a refusal reason.
const char* LoginRefusalText(unsigned reason);

std::array<std::uint8_t, kDdnsQuerySize> BuildDdnsQuery(std::string_view dvrName);

struct DdnsReply {
    bool ok = false;
    std::string address;  // dotted IPv4
    std::uint16_t port = 0;
};

// Needs the marker and the 10 bytes of address and port.
DdnsReply ParseDdnsReply(const std::uint8_t* chunk, std::size_t length);

// As LoginReplyLength, for the dynamic-address reply.
std::size_t DdnsReplyLength(const std::uint8_t* held, std::size_t length);

// The DVR's side: a generic control message (length field = 12 + 4 per parameter),
// and the login reply layout.
std::vector<std::uint8_t> BuildControlMessage(std::uint16_t code, const std::vector<std::uint16_t>& parameters);
std::vector<std::uint8_t> BuildLoginReply(std::uint16_t result, std::uint16_t reason);

// What a frame stamp says: the channel (0..15) and, when the recorder's block
// carried a valid one, its date and time (all six fields 0 on the wire otherwise).
struct FrameStamp {
    int channel = 0;
    bool hasTime = false;
    DateTime time;  // day of week filled in by the parse; milliseconds 0
};
std::array<std::uint8_t, kFrameStampSize> BuildFrameStamp(const FrameStamp& stamp);
// A whole message of kFrameStampCode (length field included). False, and out
// unchanged, unless it is exactly kFrameStampSize bytes long with a channel
// below 16 and either no time or a date of 1970 to 2099 that exists.
bool ParseFrameStamp(const std::uint8_t* message, std::size_t length, FrameStamp& out);

}  // namespace kestrel
