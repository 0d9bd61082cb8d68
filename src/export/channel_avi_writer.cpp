/*
 * Writes one channel's pictures and sound to an AVI file through an AviFile and keeps a failure
 * state on top of it. The order is Open, CreateStreams, frames and audio, then Close.
 * CreateStreams reads the process-wide compressor choice, so the choice must be made before that
 * call. After a failure, writes to an existing stream return false without reaching the file until
 * Close clears the state.
 */
#include "export/channel_avi_writer.h"

namespace kestrel {

namespace {
DibHeader DefaultChannelHeader() { return MakeDib24Header(640, 224); }
}  // namespace

ChannelAviWriter::ChannelAviWriter() : header_(DefaultChannelHeader()) {
    // Constructing a writer overwrites the choice for all of them, so ChooseCompressor has to run
    // after the last one is constructed.
    GlobalCompressorOptions() = CompressorOptions::Uncompressed();
}

ChannelAviWriter::~ChannelAviWriter() { Close(); }

bool ChannelAviWriter::Open(const std::string& path) {
    header_ = DefaultChannelHeader();
    if (file_.IsOpen()) Close();
    anyWriteFailed_ = false;
    formatRefused_ = false;
    if (!file_.Create(path)) {
        failed_ = true;
        return false;
    }
    return true;
}

bool ChannelAviWriter::CreateStreams(std::uint32_t rate, std::uint32_t scale, const DibHeader* header,
                                     const WaveFormat* audio) {
    audioEnabled_ = false;
    if (header) header_ = *header;
    if (audio) {
        audioFormat_ = *audio;
        if (!file_.SetAudio(audioFormat_)) failed_ = true;
        audioEnabled_ = true;
    }
    const AviFile::VideoResult v = file_.SetVideo(rate, scale, header_, GlobalCompressorOptions());
    if (v != AviFile::VideoResult::kOk) {
        formatRefused_ = v == AviFile::VideoResult::kFormatRefused;
        failed_ = true;
        return false;
    }
    if (!file_.Begin()) {
        failed_ = true;
        return false;
    }
    audioPosition_ = 0;
    return true;
}

bool ChannelAviWriter::WriteVideo(std::int64_t index, const std::uint8_t* data) {
    return EncodeVideo(index, data) && CommitVideo();
}

bool ChannelAviWriter::EncodeVideo(std::int64_t index, const std::uint8_t* data) {
    if (failed_) return false;
    if (!file_.EncodeVideo(index, data)) {
        failed_ = true;
        // Kept apart from failed_, which setup errors also set: Close reports failed writes, not a
        // refused format.
        anyWriteFailed_ = true;
        return false;
    }
    return true;
}

bool ChannelAviWriter::CommitVideo() {
    if (failed_) return false;
    if (!file_.CommitVideo()) {
        failed_ = true;
        anyWriteFailed_ = true;
        return false;
    }
    return true;
}

bool ChannelAviWriter::WriteAudio(const std::uint8_t* data, std::uint32_t byteCount) {
    if (!audioEnabled_) return true;
    if (failed_) return false;
    // Counts whole sample blocks, the unit of audioPosition_: with a blockAlign of 4, 4003 bytes
    // give 1000 blocks, and 4000 bytes are written.
    const std::uint32_t samples = byteCount / audioFormat_.blockAlign;
    if (!file_.WriteAudio(audioPosition_, data, std::size_t{samples} * audioFormat_.blockAlign)) {
        failed_ = true;
        anyWriteFailed_ = true;
        return false;
    }
    audioPosition_ += samples;
    return true;
}

bool ChannelAviWriter::Close() {
    // Read before file_.Close(), because closing a writer with no open file counts as success.
    const bool wasOpen = file_.IsOpen();
    const bool completed = file_.Close();
    const bool ok = !wasOpen || (completed && !anyWriteFailed_);
    failed_ = false;
    anyWriteFailed_ = false;
    return ok;
}

bool ChannelAviWriter::ChooseCompressor(const CompressorChooser& chooser) {
    CompressorOptions& options = GlobalCompressorOptions();
    options = CompressorOptions::Cleared();
    if (!chooser) return false;
    // The chooser fills a local copy, so whatever it changed before a cancel never reaches the
    // shared choice.
    CompressorOptions chosen = CompressorOptions::Cleared();
    if (!chooser(chosen)) return false;
    options = chosen;
    return true;
}

std::string ChannelAviWriter::CompressorName() {
    const std::uint32_t handler = GlobalCompressorOptions().handler;
    // The test for 0 must come first, since FindCompressor would turn it into the uncompressed
    // entry and return its description.
    if (handler == 0 || handler == kHandlerUncompressed) return "";
    const CompressorInfo* info = FindCompressor(handler);
    return info ? info->description : "";
}

}  // namespace kestrel
