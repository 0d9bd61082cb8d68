// The window's side of a missing sound device: the audio output's failure to
// open is caught here and told once, as a line beside the controls it
// concerns, instead of a message box at every open (start-up opens twice).
// Playback goes on without sound.
#include <QLabel>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "app/main_dialog.h"
#include "audio/sdl_audio_device.h"
#include "base/message.h"

namespace kestrel::app {

namespace {

constexpr const char* kSoundOpenError = "Sound device open error !";
constexpr const char* kSoundLibraryLog = "SDL: ";  // the prefix of the sound library's own log lines
constexpr int kNoticeGap = 8;  // between the notice and the control it stands beside

}  // namespace

struct MainDialog::SoundOpenWatch {
    MessageHandler previous;
    std::atomic<bool> failed{false};
};

void MainDialog::InstallSoundNotice() {
    soundNotice_ = new QLabel(QStringLiteral("No sound device"), this);
    soundNotice_->setObjectName(QStringLiteral("soundNotice"));
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(12);
    f.setWeight(QFont::DemiBold);
    soundNotice_->setFont(f);
    soundNotice_->setStyleSheet(QStringLiteral("color: rgb(255, 196, 84); background: transparent;"));
    soundNotice_->adjustSize();
    soundNotice_->hide();
    // The open's failure is taken, and the sound library's log lines go to
    // standard error as they do without a window; every other message goes
    // where it went.
    auto watch = std::make_shared<SoundOpenWatch>();
    soundWatch_ = watch;
    watch->previous = SetMessageHandler([watch](const std::string& text) {
        if (text == kSoundOpenError) {
            watch->failed.store(true);
            return;
        }
        if (text.rfind(kSoundLibraryLog, 0) == 0) {
            std::fprintf(stderr, "kestrel-player: %s\n", text.c_str());
            return;
        }
        if (watch->previous) watch->previous(text);
        else std::fprintf(stderr, "%s\n", text.c_str());
    });
}

void MainDialog::RemoveSoundNotice() {
    if (!soundWatch_) return;
    SetMessageHandler(soundWatch_->previous);
    soundWatch_.reset();
}

void MainDialog::UpdateSoundNotice() {
    if (!soundNotice_) return;
    // A later open that finds a device takes the notice away again.
    const bool failed = soundWatch_ && soundWatch_->failed.load() && !engine_->HasSoundDevice();
    if (failed) {
        const std::string why = LastSdlAudioError();
        soundNotice_->setToolTip(QString::fromStdString("No sound device" + (why.empty() ? "" : " (" + why + ")") +
                                                        ": playing without sound"));
    }
    soundNoticeWanted_ = failed;
    PlaceSoundNotice();
}

void MainDialog::PlaceSoundNotice() {
    if (!soundNotice_) return;
    if (!soundNoticeWanted_) {
        soundNotice_->hide();
        return;
    }
    const QSize size = soundNotice_->sizeHint();
    // Beside the mute button when its row has room, else in the title bar
    // before the minimise button (a narrow window hides the audio controls).
    for (int anchorId : {int(kIdMute), int(kIdMinimize)}) {
        const QWidget* anchor = Control(anchorId);
        // Laid out before the window is first shown: what counts is being hidden or not.
        if (!anchor || anchor->isHidden()) continue;
        const QRect a = anchor->geometry();
        int left = 0;
        for (const auto& [id, w] : controls_) {
            if (id == anchorId || w->isHidden()) continue;
            const QRect g = w->geometry();
            const bool sameRow = g.bottom() >= a.top() && g.top() <= a.bottom();
            if (sameRow && g.right() < a.left()) left = std::max(left, g.right() + 1);
        }
        const int right = a.left() - kNoticeGap;
        if (right - left - kNoticeGap < size.width()) continue;
        soundNotice_->setGeometry(QRect(QPoint(right - size.width(), a.center().y() - size.height() / 2), size));
        soundNotice_->show();
        soundNotice_->raise();
        return;
    }
    soundNotice_->hide();
}

}  // namespace kestrel::app
