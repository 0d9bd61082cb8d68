#include "net/stream_parser.h"

#include <algorithm>
#include <cstring>

#include "net/wire_protocol.h"

namespace kestrel {

DateTime NetworkFrameTime() {
    DateTime t;
    t.year = 2008;
    t.month = 1;
    t.day = 1;
    t.hour = 10;
    return t;
}

namespace {

void PutWord(std::uint8_t* at, std::uint16_t value) { std::memcpy(at, &value, 2); }
std::uint16_t Word(const std::uint8_t* at) {
    std::uint16_t value;
    std::memcpy(&value, at, 2);
    return value;
}

// Every field of the info bytes of a live video frame.
void PutLiveInfo(std::uint8_t* info, const DateTime& t, int channel, bool recorderTime) {
    const std::uint16_t fields[8] = {t.year, t.month, t.dayOfWeek, t.day, t.hour, t.minute, t.second, t.millisecond};
    std::memset(info, 0, kPacketInfoSize);
    std::memcpy(info, fields, sizeof fields);
    PutWord(info + 16, std::uint16_t(channel));
    PutWord(info + 18, recorderTime ? 1 : 0);
    PutWord(info + 24, 1);
}

}  // namespace

LiveFrameInfo ReadLiveFrameInfo(const std::uint8_t* info) {
    LiveFrameInfo out;
    static_assert(sizeof(DateTime) == 16);
    std::memcpy(&out.time, info, sizeof out.time);
    out.channel = Word(info + 16) < kMaxChannels ? Word(info + 16) : 0;
    out.recorderTime = Word(info + 18) == 1;
    return out;
}

StreamParser::StreamParser(FrameQueue* videoQueue, FrameQueue* audioQueue)
    : videoQueue_(videoQueue),
      audioQueue_(audioQueue),
      videoBuffer_(kVideoAssemblySize),
      audioBuffer_(kAudioAssemblySize),
      controlBuffer_(kControlAssemblySize) {
    videoBuffer_[2] = 0x01;
    videoBuffer_[3] = kVideoDeltaCode;
    controlBuffer_[2] = 0x01;
    controlBuffer_[3] = kControlCode;
    for (auto& w : statusWords_) w.store(0, std::memory_order_relaxed);

    // Until a frame stamp says otherwise, every video frame carries the same
    // stamp: the date-time record in info bytes 0-15, the word 0 at 16-17
    // and the word 1 at 24-25.
    ForgetFrameStamp();
    std::memcpy(videoInfo_, nextInfo_, kPacketInfoSize);
}

void StreamParser::ForgetFrameStamp() { PutLiveInfo(nextInfo_, NetworkFrameTime(), 0, false); }

std::array<std::uint16_t, 5> StreamParser::StatusWords() const {
    std::array<std::uint16_t, 5> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = statusWords_[i].load(std::memory_order_relaxed);
    return out;
}

void StreamParser::PushVideo() {
    if (!videoQueue_) return;
    PacketRecord record;
    record.data = videoBuffer_.data();
    record.capacity = int(videoBuffer_.size());
    record.length = int(videoLength_);
    std::memcpy(record.info, videoInfo_, kPacketInfoSize);
    (void)videoQueue_->Push(record);  // a full queue drops the frame
}

void StreamParser::PushAudio() {
    if (!audioQueue_) return;
    PacketRecord record;
    record.data = audioBuffer_.data();
    record.capacity = int(audioBuffer_.size());
    record.length = int(audioLength_);
    (void)audioQueue_->Push(record);
}

void StreamParser::HandleControlMessage() {
    // A parameter the message is too short to carry reads as 0, never as bytes
    // left over from an earlier message.
    auto parameter = [this](std::size_t offset) -> std::uint16_t {
        return offset + 4 <= controlLength_ ? ReadHex4(controlBuffer_.data() + offset) : 0;
    };
    const std::uint16_t code = ReadHex4(controlBuffer_.data() + 8);
    switch (code) {
        case kStatusFiveCode:
            for (std::size_t i = 0; i < 5; ++i) {
                statusWords_[i].store(parameter(12 + 4 * i), std::memory_order_relaxed);
            }
            if (handler_) handler_(StreamEvent::StatusReport);
            break;
        case kStatusOneCode:
            statusWords_[4].store(parameter(12), std::memory_order_relaxed);
            if (handler_) handler_(StreamEvent::StatusReport);
            break;
        case kServerCloseCode:
            if (handler_) handler_(StreamEvent::ServerClose);
            break;
        case kFrameStampCode: {
            // For the frames that begin after it; one that does not read right changes nothing.
            FrameStamp stamp;
            if (ParseFrameStamp(controlBuffer_.data(), controlLength_, stamp)) {
                PutLiveInfo(nextInfo_, stamp.hasTime ? stamp.time : NetworkFrameTime(), stamp.channel,
                            stamp.hasTime);
            }
            break;
        }
        default:
            break;
    }
}

void StreamParser::Feed(const std::uint8_t* bytes, std::size_t count) {
    if (bytes == nullptr) return;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        scanWindow_ = (scanWindow_ << 8) | b;
        if (parserState_ != State::InVideo) videoRecent_ = 0;

        switch (parserState_) {
            case State::Hunting:
                break;
            case State::InVideo:
                if (videoLength_ < kVideoAssemblySize) {
                    videoBuffer_[videoLength_++] = b;
                    videoRecent_ = std::min<std::size_t>(videoRecent_ + 1, 4);
                    videoCollected_ = true;
                } else {
                    videoRecent_ = 0;
                }
                break;
            case State::InAudio:
                if (audioLength_ < kAudioAssemblySize) {
                    audioBuffer_[audioLength_] = b;
                    // The two head bytes after the start code are overwritten by the next ones.
                    if (audioSkip_ < 2) ++audioSkip_;
                    else ++audioLength_;
                }
                break;
            case State::InControl: {
                controlBuffer_[controlLength_++] = b;
                if (controlLength_ == 8) {
                    declaredLength_ = ReadHex4(controlBuffer_.data() + 4);
                    if (declaredLength_ > kControlAssemblySize) {
                        // Longer than the buffer: abandon it and go back to what was being collected.
                        parserState_ = previousState_;
                        controlLength_ = 4;
                        break;
                    }
                }
                if (controlLength_ >= 8 && controlLength_ >= declaredLength_) {
                    parserState_ = previousState_;
                    // Shorter than a header: no code of its own, ignored.
                    if (declaredLength_ >= kControlHeaderSize) HandleControlMessage();
                    controlLength_ = 4;
                    continue;
                }
                break;
            }
        }

        if ((scanWindow_ & 0xFFFFFFF0u) != 0x000001F0u) continue;
        const std::uint8_t k = b;
        if (audioLength_ > 0) {
            if (audioLength_ >= 4) audioLength_ -= 4;  // the start code's own bytes
            PushAudio();
            audioLength_ = 0;
            audioSkip_ = 0;
        }
        scanWindow_ = k;
        // The start code of a unit belongs to that unit, not to the video frame
        // being collected: the bytes of it that the frame holds (all four, or
        // fewer when it began inside a control message) leave it. Ignored start
        // codes stay in the frame's data.
        if (k == kVideoDeltaCode || k == kVideoKeyCode || k == kAudioCode || k == kControlCode) {
            videoLength_ -= videoRecent_;
            videoRecent_ = 0;
        }
        if (k == kVideoDeltaCode || k == kVideoKeyCode) {
            if (videoCollected_) {
                // A frame that filled the buffer is cut to leave room for a start code behind it.
                videoLength_ = std::min(videoLength_, kVideoAssemblySize - 4);
                PushVideo();
            }
            videoLength_ = 4;
            videoCollected_ = false;
            std::memcpy(videoInfo_, nextInfo_, kPacketInfoSize);
            previousState_ = parserState_;
            parserState_ = State::InVideo;
            videoBuffer_[3] = k;
        } else if (k == kAudioCode) {
            previousState_ = parserState_;
            parserState_ = State::InAudio;
        } else if (k == kControlCode) {
            if (parserState_ != State::InControl) previousState_ = parserState_;
            parserState_ = State::InControl;
            controlLength_ = 4;
        }
    }
}

}  // namespace kestrel
