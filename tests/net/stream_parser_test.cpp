#include "net/stream_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "net/wire_protocol.h"

namespace kestrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Code(std::uint8_t k) { return {0x00, 0x00, 0x01, k}; }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

template <typename A>
Bytes ToBytes(const A& a) {
    return Bytes(a.begin(), a.end());
}

struct Harness {
    FrameQueue video{"Default"};
    FrameQueue audio{"Default"};
    StreamParser parser{&video, &audio};
    std::vector<StreamEvent> events;
    Bytes popBuffer = Bytes(131072);

    Harness(int videoBuffers = 16) {
        video.Allocate(131072, videoBuffers);
        audio.Allocate(4096, 16);
        parser.SetEventHandler([this](StreamEvent e) { events.push_back(e); });
    }
    void Feed(const Bytes& b) { parser.Feed(b.data(), b.size()); }
    void FeedByteByByte(const Bytes& b) {
        for (auto x : b) parser.Feed(&x, 1);
    }
    std::vector<Bytes> Drain(FrameQueue& q, std::vector<PacketRecord>* records = nullptr) {
        std::vector<Bytes> out;
        PacketRecord r;
        r.data = popBuffer.data();
        r.capacity = int(popBuffer.size());
        while (q.Pop(r)) {
            out.emplace_back(r.data, r.data + r.length);
            if (records) records->push_back(r);
        }
        return out;
    }
};

TEST(StreamParser, VideoFramesAreDeliveredByTheNextVideoStartCode) {
    Harness h;
    const Bytes first = Code(0xF9) + Bytes{0x80, 0x00, 0x01, 0xAA, 0xBB};
    const Bytes second = Code(0xF8) + Bytes{0x08, 0x00, 0x02, 0xCC};
    // Garbage before the first start code is never delivered; the first start code delivers nothing.
    h.Feed(Bytes{0x12, 0x00, 0x01, 0x34, 0x00} + first);
    EXPECT_TRUE(h.Drain(h.video).empty());
    h.Feed(second + Code(0xF8) + Code(0xF9));
    std::vector<PacketRecord> records;
    const auto frames = h.Drain(h.video, &records);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], first);
    EXPECT_EQ(frames[1], second);
    EXPECT_EQ(frames[2], Code(0xF8));  // a start code followed by another: the start code alone
    EXPECT_EQ(h.parser.VideoLength(), 4u);

    // Network frames carry a fixed stamp: 2008-01-01 10:00:00, word 0 at 16, word 1 at 24.
    std::uint16_t fields[13];
    std::memcpy(fields, records[0].info, sizeof fields);
    EXPECT_EQ(fields[0], 2008);
    EXPECT_EQ(fields[1], 1);
    EXPECT_EQ(fields[2], 0);
    EXPECT_EQ(fields[3], 1);
    EXPECT_EQ(fields[4], 10);
    EXPECT_EQ(fields[5] + fields[6] + fields[7], 0);
    EXPECT_EQ(fields[8], 0);
    EXPECT_EQ(fields[12], 1);
}

TEST(StreamParser, AudioFramesDropTheirHeadAndEndAtAnyStartCode) {
    Harness h;
    const Bytes video = Code(0xF8) + Bytes{0x08, 0x00, 0x01, 0x55};
    // Video, then audio (head h1 h2, samples), then an ignored start code, then the next video frame.
    h.Feed(video + Code(0xFA) + Bytes{0xE1, 0xE2, 0x10, 0x20, 0x30} + Code(0xF3) + Bytes{0x99} + Code(0xF9) +
           Bytes{0x80} + Code(0xF8));
    const auto audio = h.Drain(h.audio);
    // The ignored start code ends the frame but not the audio state: what follows is a new
    // audio frame whose head swallows 0x99 and 0x00 and which ends with the video start code.
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0], (Bytes{0x10, 0x20, 0x30}));
    EXPECT_EQ(audio[1], (Bytes{0x00, 0x01, 0xF9}));
    const auto frames = h.Drain(h.video);
    ASSERT_EQ(frames.size(), 2u);
    // Collection of the video frame stopped after the audio start code, which was removed at delivery.
    EXPECT_EQ(frames[0], video);
    EXPECT_EQ(frames[1], (Code(0xF9) + Bytes{0x80}));
}

TEST(StreamParser, ControlMessagesInsideVideoAndStatusWords) {
    Harness h;
    const Bytes status = BuildControlMessage(kStatusFiveCode, {1, 2, 3, 4, 0xABCD});
    const Bytes head = Code(0xF8) + Bytes{0x08, 0x11};
    const Bytes tail = Bytes{0x22, 0x33};
    h.Feed(head + status + tail + Code(0xF8));
    auto frames = h.Drain(h.video);
    ASSERT_EQ(frames.size(), 1u);
    // The whole message, start code included, leaves the frame; collection goes on after it.
    EXPECT_EQ(frames[0], head + tail);
    EXPECT_EQ(h.parser.StatusWords(), (std::array<std::uint16_t, 5>{1, 2, 3, 4, 0xABCD}));
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0], StreamEvent::StatusReport);

    h.Feed(BuildControlMessage(kStatusOneCode, {0x0777}) + BuildControlMessage(kServerCloseCode, {}) +
           BuildControlMessage(0x0042, {9}));
    EXPECT_EQ(h.parser.StatusWords(), (std::array<std::uint16_t, 5>{1, 2, 3, 4, 0x0777}));
    ASSERT_EQ(h.events.size(), 3u);
    EXPECT_EQ(h.events[1], StreamEvent::StatusReport);
    EXPECT_EQ(h.events[2], StreamEvent::ServerClose);
    EXPECT_EQ(h.parser.ParserState(), StreamParser::State::InVideo);

    // A DVR that reports after every frame: each frame ends where its data ends,
    // however the bytes are cut, and an ignored start code still stays in the data.
    const Bytes first = Code(0xF9) + Bytes{0x80, 0x00, 0x01, 0x44};
    const Bytes second = Code(0xF8) + Bytes{0x08, 0x00, 0x02} + Code(0xF3) + Bytes{0x55};
    const Bytes stream = first + status + second + BuildControlMessage(kStatusOneCode, {7}) + Code(0xF8);
    for (const bool bytewise : {false, true}) {
        Harness r;
        r.Feed(Code(0xF8));
        r.Drain(r.video);
        if (bytewise) r.FeedByteByByte(stream);
        else r.Feed(stream);
        frames = r.Drain(r.video);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[1], first);
        EXPECT_EQ(frames[2], second);
        EXPECT_EQ(r.events.size(), 2u);
    }
}

// A frame stamp describes the frames that begin after it (not the one being
// collected), until the next stamp or a new connection; one that does not read
// right changes nothing, and frames without any keep the fixed stamp.
TEST(StreamParser, FrameStampsDescribeTheFramesThatFollow) {
    const DateTime told{2026, 1, 5, 2, 3, 4, 5, 0};
    FrameStamp timed;
    timed.channel = 2;
    timed.hasTime = true;
    timed.time = told;
    FrameStamp untimed;
    untimed.channel = 6;
    const Bytes wrongLength = BuildControlMessage(kFrameStampCode, {3, 2026, 1, 2, 3, 4});
    const auto frame = [](std::uint8_t n) { return Code(0xF8) + Bytes{0x08, 0x00, n, std::uint8_t(0x11 * n)}; };
    const Bytes stream = frame(1) + ToBytes(BuildFrameStamp(timed)) + frame(2) + frame(3) +
                         ToBytes(BuildFrameStamp(untimed)) + frame(4) + wrongLength + frame(5);
    for (const bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise);
        Harness h;
        if (bytewise) h.FeedByteByByte(stream);
        else h.Feed(stream);
        h.parser.ForgetFrameStamp();  // a new login
        h.Feed(frame(6) + Code(0xF8));
        std::vector<PacketRecord> records;
        const auto frames = h.Drain(h.video, &records);
        ASSERT_EQ(frames.size(), 6u);
        const struct {
            int channel;
            bool recorderTime;
            DateTime time;
        } expected[] = {{0, false, NetworkFrameTime()}, {2, true, told},
                        {2, true, told},                {6, false, NetworkFrameTime()},
                        {6, false, NetworkFrameTime()}, {0, false, NetworkFrameTime()}};
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i], frame(std::uint8_t(i + 1))) << i;  // no stamp byte stays in a frame
            const LiveFrameInfo info = ReadLiveFrameInfo(records[i].info);
            EXPECT_EQ(info.channel, expected[i].channel) << i;
            EXPECT_EQ(info.recorderTime, expected[i].recorderTime) << i;
            EXPECT_EQ(info.time, expected[i].time) << i;
        }
    }
}

TEST(StreamParser, ControlMessageEndsAtItsDeclaredLength) {
    Harness h;
    // Declared length 16 whose last four bytes are a video start code: complete, no switch to video.
    h.Feed(Code(0xFE) + Str("00100042") + Code(0xF8) + Bytes{0x01, 0x02});
    EXPECT_EQ(h.parser.ParserState(), StreamParser::State::Hunting);
    // A message shorter than its header is ignored, even with a known code in the following bytes.
    h.Feed(Code(0xFE) + Str("0008") + Str("000B"));
    EXPECT_EQ(h.parser.ParserState(), StreamParser::State::Hunting);
    EXPECT_TRUE(h.events.empty());
    // A status report declaring only its header reads its missing parameters as 0.
    h.Feed(BuildControlMessage(kStatusFiveCode, {5, 6, 7, 8, 9}));
    h.Feed(Code(0xFE) + Str("000C0008"));
    EXPECT_EQ(h.parser.StatusWords(), (std::array<std::uint16_t, 5>{0, 0, 0, 0, 0}));
    EXPECT_TRUE(h.Drain(h.video).empty());
}

TEST(StreamParser, StartCodesInsideAControlMessageAbandonOrRestartIt) {
    Harness h;
    // FE restarts the message; the restarted one is handled.
    h.Feed(Code(0xFE) + Str("0020") + Code(0xFE) + Str("000C000B"));
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0], StreamEvent::ServerClose);
    // A video start code before the end switches to video.
    h.Feed(Code(0xFE) + Str("00200008") + Code(0xF9) + Bytes{0x80, 0x01} + Code(0xF8));
    EXPECT_EQ(h.events.size(), 1u);
    const auto frames = h.Drain(h.video);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Code(0xF9) + Bytes{0x80, 0x01}));
}

// A video start code whose first bytes end a control message: only its bytes
// that the frame holds leave the frame, never the frame's own data or start code.
TEST(StreamParser, VideoStartCodeBegunInsideAControlMessage) {
    Harness h;
    const Bytes head = Code(0xF8) + Bytes{0x08, 0x11};
    // Declared length 12: the message ends with 00 00, and 01 F8 follow in the frame.
    h.Feed(head + Code(0xFE) + Str("000C") + Str("00") + Bytes{0x00, 0x00} + Bytes{0x01, 0xF8, 0x77} + Code(0xF8));
    auto frames = h.Drain(h.video);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], head);
    EXPECT_EQ(frames[1], Code(0xF8) + Bytes{0x77});

    // A message right behind the start code, shorter than its header, whose last
    // bytes begin the next start code: the frame is its start code alone.
    h.Feed(Code(0xFE) + Bytes{'0', 0x07, 0x00, 0x00} + Bytes{0x01, 0xF8} + Code(0xF8));
    frames = h.Drain(h.video);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], Code(0xF8));
    EXPECT_EQ(frames[1], Code(0xF8));
}

TEST(StreamParser, OversizedControlMessageIsAbandoned) {
    Harness h;
    const Bytes head = Code(0xF8) + Bytes{0x08};
    // Declares 0x2000 bytes, more than the control buffer holds: back to the video frame.
    Bytes body(3000, 0x41);
    h.Feed(head + Code(0xFE) + Str("20000008") + body + Code(0xF8));
    EXPECT_TRUE(h.events.empty());
    const auto frames = h.Drain(h.video);
    ASSERT_EQ(frames.size(), 1u);
    // Abandoned once its length is read: the rest of it is frame data again.
    EXPECT_EQ(frames[0], head + Str("0008") + body);
    // The parser is in step again for what follows.
    h.Feed(BuildControlMessage(kServerCloseCode, {}));
    EXPECT_EQ(h.events.size(), 1u);
}

TEST(StreamParser, ControlMessageSplitsAnAudioFrame) {
    Harness h;
    h.Feed(Code(0xFA) + Bytes{0xE1, 0xE2, 0x01, 0x02} + BuildControlMessage(0x0042, {}) +
           Bytes{0xD1, 0xD2, 0x03, 0x04} + Code(0xF8));
    const auto audio = h.Drain(h.audio);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0], (Bytes{0x01, 0x02}));
    EXPECT_EQ(audio[1], (Bytes{0x03, 0x04}));  // the two bytes after the message are dropped like a head
}

TEST(StreamParser, LongFramesAreCutToTheBuffers) {
    Harness h;
    Bytes bigVideo = Code(0xF9);
    bigVideo.resize(200000, 0x5A);
    Bytes bigAudio = Code(0xFA) + Bytes{0xE1, 0xE2};
    bigAudio.resize(9000, 0x33);
    h.Feed(bigVideo + bigAudio + Code(0xF8));
    const auto frames = h.Drain(h.video);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 131068u);
    EXPECT_TRUE(std::equal(frames[0].begin(), frames[0].end(), bigVideo.begin()));
    const auto audio = h.Drain(h.audio);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0], Bytes(4092, 0x33));
}

TEST(StreamParser, FullQueueDropsFramesAndGoesOn) {
    Harness h(2);
    for (int i = 0; i < 4; ++i) h.Feed(Code(0xF8) + Bytes{std::uint8_t(i)});
    h.Feed(Code(0xF8));
    auto frames = h.Drain(h.video);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (Code(0xF8) + Bytes{0}));
    EXPECT_EQ(frames[1], (Code(0xF8) + Bytes{1}));
    h.Feed(Bytes{0x77} + Code(0xF8));
    frames = h.Drain(h.video);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Code(0xF8) + Bytes{0x77}));
}

// The state is kept across chunks: any cut of a stream gives what the whole stream gives.
TEST(StreamParser, ChunkBoundariesDoNotMatter) {
    const Bytes stream = Bytes{1, 2, 3} + Code(0xF9) + Bytes{0x80, 0, 1, 0x00, 0x00, 0x01, 0x05, 9} +
                         BuildControlMessage(kStatusFiveCode, {1, 2, 3, 4, 5}) + Code(0xFA) +
                         Bytes{0xE1, 0xE2, 7, 7, 7} + Code(0xF8) + Bytes{0x08, 0, 2, 4} +
                         BuildControlMessage(kServerCloseCode, {}) + Bytes{5, 6} + Code(0xF8) + Bytes{0x08} +
                         Code(0xF9);
    Harness whole;
    whole.Feed(stream);
    Harness bytewise;
    bytewise.FeedByteByByte(stream);
    const auto expectedVideo = whole.Drain(whole.video);
    EXPECT_EQ(expectedVideo.size(), 3u);
    EXPECT_EQ(bytewise.Drain(bytewise.video), expectedVideo);
    EXPECT_EQ(bytewise.Drain(bytewise.audio), whole.Drain(whole.audio));
    EXPECT_EQ(bytewise.events, whole.events);
    EXPECT_EQ(whole.events.size(), 2u);
}

TEST(StreamParser, RandomBytesNeverBreakTheLimits) {
    Harness h;
    std::mt19937 random(20081001);
    // Bias towards start-code material so every state is visited often.
    const std::uint8_t alphabet[] = {0x00, 0x00, 0x00, 0x01, 0xF8, 0xF9, 0xFA, 0xFE, 0xF3, '0', '1', 'F', 0x7E};
    Bytes chunk(65536);
    int videoFrames = 0;
    for (int round = 0; round < 16; ++round) {
        for (auto& b : chunk) b = alphabet[random() % sizeof alphabet];
        h.Feed(chunk);
        for (const auto& f : h.Drain(h.video)) {
            ++videoFrames;
            ASSERT_GE(f.size(), 4u);
            ASSERT_LE(f.size(), 131068u);
            ASSERT_TRUE(f[0] == 0 && f[1] == 0 && f[2] == 1 && (f[3] == 0xF8 || f[3] == 0xF9));
        }
        for (const auto& a : h.Drain(h.audio)) ASSERT_LE(a.size(), 4092u);
        ASSERT_LE(h.parser.ControlLength(), kControlAssemblySize);
    }
    EXPECT_GT(videoFrames, 0);
}

}  // namespace
}  // namespace kestrel
