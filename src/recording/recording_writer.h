// Writes a local recording of the live stream: the live frames are rewritten
// into the recorder model's frame header and packed into 4096-byte blocks with
// calendar or timestamp headers, so the result reads like any recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/types.h"

namespace kestrel {

// Default file name and filter of the clip export's save dialog.
inline constexpr const char* kClipDefaultName = "CAPTURE.KSR";
inline constexpr const char* kClipFileFilter = "KSR File Format (*.KSR)|*.KSR|";

// "%Y%m%d-%H%M%S" of this machine's local time (a live recording is named by
// the clock it is made on), then ".KSR".
std::string LocalRecordingFileName(std::time_t when);
// The folder, a "/" unless it already ends with one, then the name; a folder
// shorter than 2 characters means the name alone (the current folder).
std::string LocalRecordingPath(const std::string& folder, const std::string& name);

// What the live stream tells about a frame: the recorder's channel it shows
// (0..15) and, when the stream carries it, the recorder's clock at the frame.
// Recorders that tell neither give channel 0 and no time.
struct FrameOrigin {
    int channel = 0;
    bool hasTime = false;
    DateTime time;
};

class RecordingWriter {
public:
    // The kind of frames given to the writer: 2 is the live stream.
    static constexpr int kLiveSource = 2;

    RecordingWriter();
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    void Configure(int sourceKind, int formatIndex, int splitCount);

    // Creates (replaces) the file. With a file already open nothing changes and
    // the result is true. The sequence numbers and the pacing are kept.
    bool Open(const std::string& path);
    bool IsOpen() const;

    // The frame begins with its start code; live frames are rewritten in place,
    // their channel field set to the origin's channel. The blocks from here on
    // carry the origin's channel and its time (the recorder's clock), or the
    // writer's clock when the origin has none.
    // False when nothing was written: closed, no key frame yet, a frame too short
    // for its header, a full staging buffer, or a write error.
    bool WriteVideo(std::uint8_t* frame, std::size_t length, const FrameOrigin& origin = {});
    // The samples of one audio frame, as received: the sound of the last video
    // frame's channel, stamped as that frame.
    bool WriteAudio(const std::uint8_t* samples, std::size_t length);

    // Ends the stream with a bare video start code (so the last frame reads
    // back), writes what is staged, pads the last block with zeros and closes
    // the file. False when this or an earlier write, or the close itself,
    // failed (WriteFailed then tells why); true otherwise, also when nothing
    // was open. A file that got no whole video frame is no recording: it is
    // removed (Discarded tells), here or when a write error ends it.
    bool Close();

    // The last recording ended without a whole video frame, and its file (a
    // regular file; never a device) was removed. Until the next Open.
    bool Discarded() const;
    // The path of the last Open.
    std::string Path() const;

    // A write error (a full disk) or a failed close closes the file, keeping
    // every whole block written before it; these report it until the next
    // Open. LastError also holds the reason of a failed Open.
    bool WriteFailed() const;
    std::string LastError() const;

    // What the file holds since the last Open: the frames whose last byte has
    // reached it, and its length (whole blocks; after a write error, what was kept).
    std::uint64_t VideoFramesStored() const;
    std::uint64_t AudioFramesStored() const;
    std::uint64_t BytesStored() const;

    // The source of "now" for the block headers (tests fix it).
    void SetClock(std::function<std::time_t()> now);

    int Pacing() const;
    std::uint32_t TotalWritten() const;

private:
    bool Calendar() const { return formatIndex_ == 0; }
    void BuildHeader(bool audio);
    bool AppendStream(const std::uint8_t* bytes, std::size_t length);
    bool FlushBlock();
    bool WriteCalendarBlock(const std::uint8_t* payload, std::size_t length, bool audio);
    // Frames whose end lies in the staging buffer of the calendar layout,
    // counted as stored when the block holding their end is written.
    struct StagedEnds {
        std::vector<std::size_t> ends;  // offsets in the staging buffer, ascending
        std::uint64_t* stored = nullptr;
        void Written(std::size_t bytes);
    };
    bool WriteCalendarStaged(std::vector<std::uint8_t>& staging, std::size_t& staged, StagedEnds& ends, bool audio,
                             bool flushAll);
    // A frame's last byte was given to the timestamp layout's block stream.
    void FrameEnded(bool audio);
    void Fail(int error);
    void CloseFile();
    // After the file is closed: removes it when it holds no whole video frame.
    void DiscardIfEmpty();

    mutable std::mutex lock_;  // start and stop come from another thread than the writes
    std::function<std::time_t()> now_;
    FrameOrigin origin_;   // of the last video frame

    int sourceKind_ = 2;
    int formatIndex_ = 1;
    int splitCount_ = 8;
    int fd_ = -1;
    bool keySeen_ = false;
    std::uint16_t previousSequence_ = 0;
    std::uint16_t currentSequence_ = 0;
    int pacing_ = 0;
    std::uint32_t totalWritten_ = 0;
    std::uint64_t blocksOnDisk_ = 0;

    std::uint8_t header_[8] = {};
    std::vector<std::uint8_t> block_;  // the block being filled (timestamp layout)
    std::size_t blockFill_ = 0;
    std::vector<std::uint8_t> videoStaging_;
    std::size_t videoStaged_ = 0;
    std::vector<std::uint8_t> audioStaging_;
    std::size_t audioStaged_ = 0;

    std::uint64_t videoStored_ = 0;
    std::uint64_t audioStored_ = 0;
    // Timestamp layout: frames ended in the block being filled.
    std::uint64_t videoInBlock_ = 0;
    std::uint64_t audioInBlock_ = 0;
    StagedEnds videoEnds_;
    StagedEnds audioEnds_;

    bool writeFailed_ = false;
    bool regularFile_ = false;
    bool discarded_ = false;
    std::string path_;  // of the last Open, for the error texts
    std::string lastError_;
};

}  // namespace kestrel
