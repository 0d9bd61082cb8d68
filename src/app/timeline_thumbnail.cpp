#include "app/timeline_thumbnail.h"

#include "base/types.h"
#include "decode/colour.h"
#include "gui/skin/timeline.h"

namespace kestrel::app {

namespace {
// Enough for the hovering of a while; each picture is 160 x 56 to 68 pixels.
constexpr std::size_t kKept = 128;
// Units read after the key frame's block before giving up on the channel's frame.
constexpr int kUnitsToTry = 96;
}  // namespace

void TimelineThumbnails::SetSource(const std::string& path, bool isDisk) {
    Close();
    path_ = path;
    disk_ = isDisk;
}

void TimelineThumbnails::Close() {
    source_.reset();
    kept_.clear();
    path_.clear();
}

QImage TimelineThumbnails::At(const TimeIndex& index, int channel, std::int64_t time) {
    if (path_.empty()) return {};
    IndexKeyFrame key;
    if (!skin::TimelineJumpTarget(index, channel, time, &key)) return {};
    const auto id = std::make_pair(channel, key.offset);
    if (const auto found = kept_.find(id); found != kept_.end()) return found->second;
    QImage picture = Decode(index.formatIndex >= 0 ? index.formatIndex : 6, channel, key.offset);
    if (kept_.size() >= kKept) kept_.erase(kept_.begin());
    kept_.emplace(id, picture);  // a failed one too: it would fail again
    return picture;
}

QImage TimelineThumbnails::Decode(int formatIndex, int channel, std::uint64_t offset) {
    if (!source_) {
        source_ = std::make_unique<StreamSource>();
        if (!source_->Open(path_, disk_)) {
            source_.reset();
            path_.clear();  // no second try on every move of the pointer
            return {};
        }
        frame_.resize(kFrameBufferSize);
    }
    source_->SetFormatIndex(formatIndex);
    decoder_.SetFormat(formatIndex);
    source_->SetPosition(offset);
    for (int i = 0, misses = 0; i < kUnitsToTry && misses < 8; ++i) {
        const std::uint32_t n = source_->ReadForward(frame_.data());
        if (n == 0) {
            ++misses;
            continue;
        }
        if (source_->IsAudio() || source_->Channel() != channel) continue;
        if (decoder_.ParseFrame(frame_.data(), n) == 0) continue;
        // Only a key frame decodes by itself; the channel's first frame here should be one.
        if (!decoder_.Header().keyFrame) return {};
        const int w = decoder_.GetWidth(), h = decoder_.GetHeight();
        if (w <= 0 || h <= 0 || w > 1280 || h > 576) return {};
        picture_.assign(PictureBytes(w, h), 0);
        if (!decoder_.DecodeFrame(frame_.data(), n, picture_.data())) return {};
        rgb_.resize(static_cast<std::size_t>(w) * h * 4);
        ConvertToRgb32(rgb_.data(), picture_.data(), w, h);
        const QImage whole(rgb_.data(), w, h, w * 4, QImage::Format_RGB32);
        return whole.scaledToWidth(kWidth, Qt::SmoothTransformation);
    }
    return {};
}

}  // namespace kestrel::app
