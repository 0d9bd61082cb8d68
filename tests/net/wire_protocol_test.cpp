/*
 * Checks the functions that build and read wire messages by comparing them with literal bytes, so
 * a change of layout fails here. A control message is a four-byte marker (00 00 01 FE) followed by
 * hexadecimal text: four digits of total length, four of message code, then the parameters.
 * Requests are compared as text behind the marker, while replies go through the parsers both
 * complete and cut short. The length functions settle how many received bytes form a reply, and
 * the parsers then judge those bytes.
 */
#include "net/wire_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

#include "net/md5.h"

namespace kestrel {
namespace {

// Returns the bytes from an offset to the end as text. Offset 4 skips the marker and starts at the
// length field; offset 12 also skips length and code and starts at the first parameter.
template <typename Bytes>
std::string Text(const Bytes& bytes, std::size_t from) {
    return std::string(bytes.begin() + long(from), bytes.end());
}

std::string UpperHex(const Md5Digest& d) {
    std::string s;
    for (auto b : d) s += WriteHex2(b);
    return s;
}

TEST(WireHex, WriteAndRead) {
    EXPECT_EQ(WriteHex4(44), "002C");
    EXPECT_EQ(WriteHex4(255), "00FF");
    EXPECT_EQ(WriteHex4(0x1ABCD), "ABCD");  // reduced to 16 bits
    EXPECT_EQ(WriteHex2(0x0A), "0A");
    EXPECT_EQ(WriteHex2(0xF0), "F0");
    EXPECT_EQ(ReadHex4("00ff"), 255);
    EXPECT_EQ(ReadHex4("FFFF"), 0xFFFF);
    EXPECT_EQ(ReadHex4("002C"), 44);
    // One bad character makes the whole value 0; the good digits before it do not count.
    EXPECT_EQ(ReadHex4("00G1"), 0);
    EXPECT_EQ(ReadHex4(" 12F"), 0);
}

TEST(WireRequests, KeyLogoutAndMouseLayouts) {
    const auto key = BuildKeyCommand(0x84);
    // 16 bytes, written 0010 in the length field: 4 of marker, 4 of length, 4 of code and 4 of
    // key. The length thus counts the marker and itself.
    ASSERT_EQ(key.size(), 16u);
    EXPECT_EQ(key[0], 0x00);
    EXPECT_EQ(key[1], 0x00);
    EXPECT_EQ(key[2], 0x01);
    EXPECT_EQ(key[3], 0xFE);
    EXPECT_EQ(Text(key, 4), "001000850084");
    EXPECT_EQ(Text(BuildKeyCommand(0x1241), 12), "0041");  // only the low 8 bits travel

    EXPECT_EQ(Text(BuildLogoutRequest(), 4), "000C0086");

    // Left button with the cursor shown, at (100, 50) in 640 x 480: button, width, height, x, y.
    EXPECT_EQ(Text(BuildMouseCommand(257, 640, 480, 100, 50), 4), "00200089" "0101" "0280" "01E0" "0064" "0032");
}

TEST(WireRequests, LoginDigestsThePasswordInUppercaseHex) {
    const auto empty = BuildLoginRequest("");
    // 002C is 44: the 12 header bytes and 32 digits of digest. An empty password still travels as
    // a full digest, the well-known MD5 of empty input.
    EXPECT_EQ(Text(empty, 4), "002C0081D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(Text(BuildLoginRequest("abc"), 12), "900150983CD24FB0D6963F7D28E17F72");
    // Longer than 31 bytes: the digest covers the whole text.
    const std::string longPassword(40, 'p');
    EXPECT_EQ(Text(BuildLoginRequest(longPassword), 12), UpperHex(ComputeMd5(longPassword)));
    EXPECT_NE(Text(BuildLoginRequest(longPassword), 12), UpperHex(ComputeMd5(longPassword.substr(0, 31))));
}

TEST(WireReplies, LoginReplyKinds) {
    struct Case {
        std::string bytes;
        LoginReplyKind kind;
        std::uint16_t reason;
    };
    // The length is given because the marker starts with zero bytes; read as a C string it would
    // come out empty.
    const std::string marker("\x00\x00\x01\xFE", 4);
    // Some rows declare 0010 (16 bytes) but hold only 12 and still count as a wait or an
    // acceptance, so the parser goes by the bytes present. The reason of a refusal is hexadecimal
    // too: 000a reads as 10.
    const Case cases[] = {
        {marker + "00100001", LoginReplyKind::Wait, 0},
        {marker + "00100003", LoginReplyKind::Accepted, 0},
        {marker + "001000030000trailing bytes", LoginReplyKind::Accepted, 0},
        {marker + "001000020002", LoginReplyKind::Refused, 2},
        {marker + "001000040001", LoginReplyKind::Refused, 1},
        {marker + "00100004000a", LoginReplyKind::Refused, 10},
        {marker + "00100005", LoginReplyKind::Error, 0},   // unknown result
        {marker + "0010000X", LoginReplyKind::Error, 0},   // not hexadecimal: 0
        {marker + "00100002", LoginReplyKind::Error, 0},   // a refusal without its reason
        {marker + "0010", LoginReplyKind::Error, 0},       // too short for the result
        {std::string("\x00\x00\x01\xFD", 4) + "001000030000", LoginReplyKind::Error, 0},
        {"", LoginReplyKind::Error, 0},
    };
    for (const auto& c : cases) {
        const LoginReply r = ParseLoginReply(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(r.kind, c.kind) << c.bytes.substr(4);
        EXPECT_EQ(r.reason, c.reason) << c.bytes.substr(4);
    }
    EXPECT_STREQ(LoginRefusalText(1), "Too many client.");
    EXPECT_STREQ(LoginRefusalText(2), "Incorrect password.");
    EXPECT_STREQ(LoginRefusalText(3), "Bad network");
    EXPECT_STREQ(LoginRefusalText(7), "Unkown error.");
}

// How much of what has arrived makes up the reply: 0 while more must come.
TEST(WireReplies, ReplyLengthsOfBytesHeldSoFar) {
    const std::string marker("\x00\x00\x01\xFE", 4);
    const std::string accepted = marker + "001000030000";
    const std::string wait = marker + "001000010000";
    // For bytes that are already wrong the expected length is what is held, up to 16: 3 held give
    // 3 and 40 held give 16. A length other than 0 ends the waiting, so broken input gets parsed
    // and refused.
    const struct {
        std::string held;
        std::size_t length;
    } login[] = {
        {"", 0},
        {accepted.substr(0, 7), 0},  // cut 7 bytes in
        {accepted.substr(0, 12), 12},  // an acceptance needs no reason
        {accepted, 16},
        {accepted + "\x00\x00", 16},
        {wait.substr(0, 15), 0},  // a wait is taken whole
        {wait + accepted, 16},
        {(marker + "00100002000").substr(0, 15), 0},  // a refusal needs its reason
        {marker + "00100009", 12},  // unknown result: wrong already
        {std::string("\x00\x00\x02", 3), 3},  // marker broken: wrong already
        {std::string("\x00\x00\x01\xFE" "0010" "00", 10), 0},
        {std::string(40, 'x'), 16},
    };
    for (const auto& c : login) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.held.data());
        EXPECT_EQ(LoginReplyLength(bytes, c.held.size()), c.length) << c.held.size() << " bytes";
    }
    const std::uint8_t ddns[] = {0x55, 0xAA, 0x55, 0xAA, 0x0A, 0x01, 0x02, 0x03, 0x91, 0x22, 0xEE};
    EXPECT_EQ(DdnsReplyLength(ddns, 0), 0u);
    EXPECT_EQ(DdnsReplyLength(ddns, 7), 0u);
    EXPECT_EQ(DdnsReplyLength(ddns, 10), 10u);
    EXPECT_EQ(DdnsReplyLength(ddns, sizeof ddns), 10u);
    // The second byte already breaks the marker, so all 3 bytes held are counted and the parse
    // below fails at once.
    const std::uint8_t broken[] = {0x55, 0xAB, 0x55};
    EXPECT_EQ(DdnsReplyLength(broken, sizeof broken), 3u);
    EXPECT_FALSE(ParseDdnsReply(broken, DdnsReplyLength(broken, sizeof broken)).ok);
}

TEST(WireDdns, QueryAndReply) {
    const auto q = BuildDdnsQuery("DVR000");
    const std::array<std::uint8_t, 12> expected = {0x55, 0xAA, 0x55, 0xAA, 'D', 'V', 'R', '0', '0', '0', 0, 0};
    EXPECT_EQ(q, expected);
    const auto longName = BuildDdnsQuery("LONGNAME123");
    EXPECT_EQ(std::string(longName.begin() + 4, longName.end()), "LONGNAME");  // cut, no terminator

    // The address bytes are read in the order they arrive, but the port comes low byte first: 91
    // 22 is 0x2291, which is 8849.
    const std::uint8_t reply[] = {0x55, 0xAA, 0x55, 0xAA, 0x0A, 0x01, 0x02, 0x03, 0x91, 0x22, 0xEE};
    DdnsReply r = ParseDdnsReply(reply, sizeof reply);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.address, "10.1.2.3");
    EXPECT_EQ(r.port, 8849);
    const std::uint8_t other[] = {0x55, 0xAA, 0x55, 0xAA, 0x0A, 0x00, 0x00, 0x05, 0x49, 0x22};
    r = ParseDdnsReply(other, sizeof other);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.address, "10.0.0.5");
    EXPECT_EQ(r.port, 8777);

    EXPECT_FALSE(ParseDdnsReply(reply, 9).ok);  // port cut off
    const std::uint8_t badMarker[] = {0x55, 0xAA, 0x55, 0xAB, 0x0A, 0x01, 0x02, 0x03, 0x91, 0x22};
    EXPECT_FALSE(ParseDdnsReply(badMarker, sizeof badMarker).ok);
}

TEST(WireServerSide, ControlMessagesCarryTheirLength) {
    const auto status = BuildControlMessage(kStatusFiveCode, {1, 2, 3, 4, 0xBEEF});
    EXPECT_EQ(Text(status, 4), "002000080001000200030004BEEF");
    const auto reply = BuildLoginReply(kLoginRefused, kReasonBadPassword);
    const LoginReply parsed = ParseLoginReply(reply.data(), reply.size());
    EXPECT_EQ(parsed.kind, LoginReplyKind::Refused);
    EXPECT_EQ(parsed.reason, kReasonBadPassword);
}

// The channel and the recorder's clock ahead of the frames; anything that does
// not read as exactly that is refused, so another message of the code cannot
// pass for one.
TEST(WireServerSide, FrameStampCarriesChannelAndTime) {
    FrameStamp stamp;
    stamp.channel = 2;
    stamp.hasTime = true;
    // The weekday is given as 0 and is not sent: channel, year, month, day, hour, minute and
    // second make 12 + 7 x 4 = 40 bytes, or 0028. The parser derives the weekday from the date,
    // hence the 5 expected below.
    stamp.time = DateTime{2026, 1, 0, 2, 3, 4, 5, 0};
    const auto bytes = BuildFrameStamp(stamp);
    EXPECT_EQ(Text(bytes, 4), "002800A1000207EA00010002000300040005");
    FrameStamp back;
    ASSERT_TRUE(ParseFrameStamp(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back.channel, 2);
    EXPECT_TRUE(back.hasTime);
    EXPECT_EQ(back.time, (DateTime{2026, 1, 5, 2, 3, 4, 5, 0}));  // a Friday

    FrameStamp untimed;
    untimed.channel = 15;
    const auto noTime = BuildFrameStamp(untimed);
    EXPECT_EQ(Text(noTime, 12), "000F000000000000000000000000");
    // The flag in back is still true from the parse above, so the false expected below shows that
    // an untimed stamp overwrites it.
    ASSERT_TRUE(ParseFrameStamp(noTime.data(), noTime.size(), back));
    EXPECT_EQ(back.channel, 15);
    EXPECT_FALSE(back.hasTime);

    // The message with fields (offset, four characters) replaced.
    const auto edited = [&](std::initializer_list<std::pair<std::size_t, const char*>> fields) {
        auto m = bytes;
        // Overwrites four characters in place, so the message keeps its size. Offsets count from
        // the marker: 4 length, 8 code, 12 channel, 16 year, 20 month, 24 day, 28 hour.
        for (const auto& [at, four] : fields) std::copy(four, four + 4, m.begin() + long(at));
        return m;
    };
    // Every row is still valid hexadecimal, so the refusal must come from the value: 001F is day
    // 31, 07B1 is 1969, and 0024 declares 36 bytes where 40 are passed.
    const struct {
        const char* what;
        std::array<std::uint8_t, kFrameStampSize> message;
    } refused[] = {
        {"channel 16", edited({{12, "0010"}})},
        {"31 February", edited({{20, "0002"}, {24, "001F"}})},
        {"year 1969", edited({{16, "07B1"}})},
        {"hour 24", edited({{28, "0018"}})},
        {"another length field", edited({{4, "0024"}})},
        {"another code", edited({{8, "0008"}})},
    };
    for (const auto& r : refused) {
        FrameStamp out;
        out.channel = 9;
        EXPECT_FALSE(ParseFrameStamp(r.message.data(), r.message.size(), out)) << r.what;
        EXPECT_EQ(out.channel, 9) << r.what;  // unchanged
    }
    // One field short: the text still declares 40 bytes but only 36 are passed.
    EXPECT_FALSE(ParseFrameStamp(bytes.data(), bytes.size() - 4, back));
}

}  // namespace
}  // namespace kestrel
