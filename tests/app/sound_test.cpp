// What the window's volume controls do to what is heard, measured on SDL's
// "disk" driver (the device writes what it plays into a file), and the window
// on a machine without a sound device.
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/qt_environment.h"
#include "app/window_fixture.h"
#include "audio/volume.h"
#include "audio/sdl_audio_device.h"
#include "engine/audio_output_sink.h"
#include "support/test_support.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using test::Pump;
using test::PumpUntil;

const std::string& ToneRecording() { return test::SynthesisedRecording("TONES.KSR", "--channels 4 --seconds 20"); }

// The largest magnitude of the 16-bit samples of file from byte offset on.
int PeakFrom(const fs::path& file, std::uintmax_t offset) {
    const std::vector<std::uint8_t> bytes = test::ReadFileBytes(file);
    int peak = 0;
    for (std::size_t i = offset & ~std::uintmax_t{1}; i + 1 < bytes.size(); i += 2)
        peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8))));
    return peak;
}

std::uintmax_t SizeOf(const fs::path& file) {
    std::error_code ec;
    const auto n = fs::file_size(file, ec);
    return ec ? 0 : n;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

class WindowSound : public WindowTest {
protected:
    fs::path played_ = dir_ / "played.raw";
    ScopedEnv driver_{"SDL_AUDIODRIVER", "disk"};
    ScopedEnv file_{"SDL_DISKAUDIOFILE", played_.c_str()};
    ScopedEnv delay_{"SDL_DISKAUDIODELAY", nullptr};  // real time: the player's pace
};

// The tone of the synthetic recording at full volume (3000, A-law coded).
constexpr int kFullPeak = 3008;

// Slider, setting and the level heard agree from the start, and after the
// user moves the slider.
TEST_F(WindowSound, TheSliderTheSettingAndTheLevelHeardAgree) {
    const struct {
        const char* name;
        std::string settings;                 // the values besides "Use DDraw=0"
        std::vector<Qt::Key> keys;            // pressed on the volume slider while it plays
        int slider;
    } cases[] = {
        {"no volume stored yet (a first start)", "", {}, kDefaultVolume},
        {"Volume=0 is silence", "Volume=0\n", {}, 0},
        {"Volume=65535 is the recorded level", "Volume=65535\n", {}, 0xFFFF},
        {"Volume=16384", "Volume=16384\n", {}, 0x4000},
        {"muted", "Volume=65535\nMute=1\n", {}, 0xFFFF},
        {"a stored value beyond the range is the top", "Volume=99999\n", {}, 0xFFFF},
        {"moved from silence to the top", "Volume=0\n", {Qt::Key_End}, 0xFFFF},
        {"moved down four page steps",
         "Volume=65535\n",
         {Qt::Key_PageUp, Qt::Key_PageUp, Qt::Key_PageUp, Qt::Key_PageUp},
         0xBFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings("Use DDraw=0\n" + c.settings);
        fs::remove(played_);
        nextAudio_ = MakeAudioOutputSink();
        MainDialog& d = Start({ToneRecording()});
        ASSERT_TRUE(d.Engine().HasSoundDevice());
        for (Qt::Key k : c.keys) QTest::keyClick(d.VolumeSlider(), k);
        EXPECT_EQ(d.VolumeSlider()->GetPos(), c.slider);
        // The slider tells the window by a posted message.
        EXPECT_TRUE(PumpUntil([&] { return d.Engine().GetVolume() == c.slider; }, 5000)) << d.Engine().GetVolume();
        // What was played before now may sit in the driver's and the file's
        // buffers: measure what comes after them.
        const std::uintmax_t from = SizeOf(played_) + 16384;
        ASSERT_TRUE(PumpUntil([&] { return SizeOf(played_) > from + 32000; }, 20000)) << SizeOf(played_);
        d.Shutdown();  // the settings as the user leaves them
        const bool muted = c.settings.find("Mute=1") != std::string::npos;
        const int expected = muted ? 0 : static_cast<int>((std::int64_t{kFullPeak} * VolumeGain(c.slider)) >> 16);
        EXPECT_NEAR(PeakFrom(played_, from), expected, 1) << "slider at " << c.slider;
        EXPECT_NE(SettingsText().find("\nVolume=" + std::to_string(c.slider) + "\n"), std::string::npos)
            << SettingsText();
        dialog_.reset();
    }
    EXPECT_TRUE(messages_.empty()) << messages_.front();
}

// A device that cannot be opened: no message box, one line in the window
// beside the volume, and the recording plays on. A device found by a later
// open takes the line away.
TEST_F(WindowSound, WithoutASoundDeviceTheWindowSaysSoOnceAndPlaysOn) {
    int opens = 0;
    nextAudio_ = MakeAudioOutputSink([&](const WaveFormat&) -> std::unique_ptr<AudioDevice> {
        ++opens;
        return nullptr;
    });
    MainDialog& d = Start({ToneRecording()});
    EXPECT_GE(opens, 2);  // the engine's set-up and the switch to Player mode
    EXPECT_TRUE(messages_.empty()) << messages_.front();
    QLabel* notice = d.SoundNotice();
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), QStringLiteral("No sound device"));
    EXPECT_NE(notice->toolTip().indexOf(QStringLiteral("playing without sound")), -1);
    // Left of the mute button in its row, or where that row is full, left of the
    // minimise button in the title bar; clear of every other control.
    const QRect at = notice->geometry();
    EXPECT_TRUE(d.rect().contains(at));
    const auto leftOfInRow = [&](int id) {
        const QRect a = d.Control(id)->geometry();
        return at.right() < a.left() && at.center().y() >= a.top() && at.center().y() <= a.bottom();
    };
    EXPECT_TRUE(leftOfInRow(kIdMute) || leftOfInRow(kIdMinimize)) << at.x() << "," << at.y();
    for (int id : {int(kIdOpen), int(kIdPlay), int(kIdStillCapture), int(kIdSplit1), int(kIdSplit4), int(kIdMute),
                   int(kIdVolume), int(kIdStatusPanel), int(kIdPosition), int(kIdPlayerConnect), int(kIdTitle),
                   int(kIdMinimize)}) {
        if (d.Control(id)->isVisible()) {
            EXPECT_FALSE(at.intersects(d.Control(id)->geometry())) << id;
        }
    }
    ASSERT_TRUE(PumpUntil([&] { return d.Panel()->Text1().startsWith(QStringLiteral("PLAY  x 1.0")); }, 20000));
    const std::uint64_t before = d.Engine().GetPosition();
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetPosition() > before + 8 * 4096; }, 20000))
        << "playback stopped without a sound device";
    // The client layout has no room beside the volume at this width: the line moves to the title bar.
    d.SetMode(kModeClient, 2);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_LT(notice->geometry().right(), d.Control(kIdMinimize)->geometry().left());
    EXPECT_TRUE(messages_.empty()) << messages_.front();
}

TEST_F(WindowSound, ADeviceFoundByALaterOpenTakesTheNoticeAway) {
    bool present = false;
    nextAudio_ = MakeAudioOutputSink([&](const WaveFormat& format) -> std::unique_ptr<AudioDevice> {
        return present ? OpenSdlAudioDevice(format) : nullptr;
    });
    MainDialog& d = Start();
    ASSERT_TRUE(d.SoundNotice()->isVisible());
    present = true;
    d.SetMode(kModeClient, 2);
    EXPECT_FALSE(d.SoundNotice()->isVisible());
    EXPECT_TRUE(messages_.empty()) << messages_.front();
}

}  // namespace
}  // namespace kestrel::app
