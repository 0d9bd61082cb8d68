#include "export/avi_writer.h"

#include <unistd.h>

#include "base/message.h"

namespace kestrel {

AviWriter::AviWriter() = default;

AviWriter::~AviWriter() { Close(); }

void AviWriter::SetAudioFormat(int audioFormatCode, unsigned sampleRate) {
    std::lock_guard g(lock_);
    audioFormatCode_ = audioFormatCode;
    sampleRate_ = sampleRate;
}

void AviWriter::SetCompressorChooser(CompressorChooser chooser) {
    std::lock_guard g(lock_);
    chooser_ = std::move(chooser);
}

int AviWriter::GetState() const {
    std::lock_guard g(lock_);
    return state_;
}

DibHeader AviWriter::GetFrameHeader() const {
    std::lock_guard g(lock_);
    return headerCopy_;
}

std::int64_t AviWriter::GetVideoIndex() const {
    std::lock_guard g(lock_);
    return videoIndex_;
}

std::int64_t AviWriter::GetAudioPosition() const {
    std::lock_guard g(lock_);
    return audioPosition_;
}

bool AviWriter::OpenedOnce() const {
    std::lock_guard g(lock_);
    return openedOnce_;
}

bool AviWriter::Compresses() const {
    std::lock_guard g(lock_);
    return state_ != kIdle && compresses_;
}

std::string AviWriter::LastError() const {
    std::lock_guard g(lock_);
    return lastError_;
}

bool AviWriter::DeleteCreatedFile() {
    if (creatingPath_.empty()) return false;
    ::unlink(creatingPath_.c_str());
    creatingPath_.clear();
    return true;
}

// Releases what an Open built so far (the partly written file goes too) and
// returns the writer to idle.
int AviWriter::FailOpen(int code) {
    file_.Close();
    DeleteCreatedFile();
    std::lock_guard g(lock_);
    hasCompressedStream_ = false;
    state_ = kIdle;
    return code;
}

int AviWriter::Open(const std::string& path, int bitsPerPixel, int width, int height, const DibHeader* header,
                    int framesPerSecond) {
    if (path.empty()) return kAviEmptyPath;
    {
        std::unique_lock g(lock_);
        if (state_ == kClosingState) return kAviClosing;
        if (state_ == kOpeningState) return kAviOpening;
    }
    if (GetState() != kIdle) Close();
    CompressorChooser chooser;
    int audioCode = 0;
    unsigned rate = 0;
    {
        std::lock_guard g(lock_);
        if (width <= 0 || height <= 0 || bitsPerPixel <= 0) {
            state_ = kIdle;
            return kAviBadSize;
        }
        state_ = kOpeningState;
        frameBytes_ = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                      static_cast<std::size_t>(bitsPerPixel) / 8;
        chooser = chooser_;
        audioCode = audioFormatCode_;
        rate = sampleRate_;
    }

    if (!file_.Create(path)) return FailOpen(kAviCreateFailed);
    creatingPath_ = path;
    if (framesPerSecond <= 0) return FailOpen(kAviStreamFailed);

    CompressorOptions options = CompressorOptions::Uncompressed();
    if (chooser && !chooser(options)) return FailOpen(kAviCancelled);

    DibHeader format;
    if (header && header->size != 0) format = *header;
    else {
        format.width = width;
        format.height = height;
        format.bitCount = static_cast<std::uint16_t>(bitsPerPixel);
        format.sizeImage = static_cast<std::uint32_t>(frameBytes_);
    }
    // The frames handed to the writer are frame bytes long; a header that
    // describes a different size cannot be fed from them.
    const long long describedBytes = static_cast<long long>(format.width) * format.height * format.bitCount / 8;
    AviFile::VideoResult v = AviFile::VideoResult::kFormatRefused;
    if (describedBytes == static_cast<long long>(frameBytes_)) {
        v = file_.SetVideo(static_cast<std::uint32_t>(framesPerSecond), 1, format, options);
    }
    if (v == AviFile::VideoResult::kNoCompressor) return FailOpen(kAviCompressFailed);
    if (v != AviFile::VideoResult::kOk) {
        FailOpen(kAviFormatRefused);
        ShowMessage("Invalid codec!");
        return kAviFormatRefused;
    }
    const WaveFormat audio = AviWriterAudioFormat(audioCode, rate);
    if (!file_.SetAudio(audio)) return FailOpen(kAviFormatRefused);
    if (!file_.Begin()) return FailOpen(kAviStreamFailed);

    std::lock_guard g(lock_);
    hasCompressedStream_ = true;
    compresses_ = file_.Compresses();
    audioBlockSize_ = audio.blockAlign;
    videoIndex_ = 0;
    audioPosition_ = 0;
    path_ = path;
    openedOnce_ = true;
    lastError_.clear();
    headerCopy_ = (header && header->size != 0) ? *header : DibHeader{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    state_ = kOpen;
    return kAviOk;
}

int AviWriter::BusyCode() const {
    switch (state_) {
        case kIdle: return kAviNotOpen;
        case kOpeningState: return kAviOpening;
        case kClosingState: return kAviClosing;
        case kWriting: return kAviWriteBusy;
        default: return kAviOk;
    }
}

int AviWriter::WriteVideoFrame(const std::uint8_t* data, bool keyFrame) {
    std::int64_t index = 0;
    {
        std::lock_guard g(lock_);
        if (int busy = BusyCode(); busy != kAviOk) return busy;
        if (!openedOnce_) return kAviNeverOpened;
        if (!hasCompressedStream_) return kAviNoCompressedStream;
        // Every frame is stored whole; the first of a file is a key frame whatever the caller says.
        (void)keyFrame;
        if (!data) return kAviNoData;
        state_ = kWriting;
        index = videoIndex_;
    }
    const bool ok = file_.WriteVideo(index, data);
    {
        std::lock_guard g(lock_);
        ++videoIndex_;
        if (!ok) lastError_ = file_.LastError();
        state_ = kOpen;
    }
    writeDone_.notify_all();
    return ok ? kAviOk : kAviWriteRefused;
}

int AviWriter::WriteAudio(const std::uint8_t* data, std::uint32_t byteCount) {
    std::int64_t position = 0;
    std::uint32_t samples = 0;
    {
        std::lock_guard g(lock_);
        if (state_ != kOpen) return BusyCode();
        samples = byteCount / audioBlockSize_;
        state_ = kWriting;
        position = audioPosition_;
    }
    // Whole samples only: a stray odd byte of 16-bit audio would shift every later sample.
    const bool ok = data != nullptr && file_.WriteAudio(position, data, std::size_t{samples} * audioBlockSize_);
    {
        std::lock_guard g(lock_);
        audioPosition_ += samples;
        if (!ok) lastError_ = data ? file_.LastError() : "no audio data";
        state_ = kOpen;
    }
    writeDone_.notify_all();
    return ok ? kAviOk : kAviWriteRefused;
}

int AviWriter::Close() {
    std::string path;
    bool removeFile = false;
    {
        std::unique_lock g(lock_);
        if (state_ == kIdle) return kAviOk;
        if (state_ == kClosingState) return kAviClosing;
        if (state_ == kOpeningState) return kAviOpening;
        // A write always finishes; releasing the streams under it would pull them from under the writer.
        writeDone_.wait(g, [this] { return state_ != kWriting; });
        state_ = kClosingState;
        path = path_;
        removeFile = openedOnce_ && videoIndex_ == 0;
    }
    const bool completed = file_.Close();
    creatingPath_.clear();
    if (!completed && !removeFile && !path.empty()) {
        // Cut short (a full disk): the piece of a chunk that did not fit is cut off, so readers
        // meet only whole frames; a file without one whole frame is no recording.
        const AviContents contents = InspectAvi(path);
        if (contents.videoFrames == 0) removeFile = true;
        else (void)::truncate(path.c_str(), static_cast<off_t>(contents.wholeBytes));
    }
    if (removeFile && !path.empty()) ::unlink(path.c_str());
    std::lock_guard g(lock_);
    hasCompressedStream_ = false;
    compresses_ = false;
    path_.clear();
    state_ = kIdle;
    // A file that never got a frame is gone; what it could not complete no longer matters.
    if (completed || (removeFile && videoIndex_ == 0)) return kAviOk;
    lastError_ = file_.LastError().empty() ? "cannot complete the file" : file_.LastError();
    return kAviWriteRefused;
}

}  // namespace kestrel
