// The window shows a recording's times on the recorder's clock, whatever the
// machine's zone, names that clock in the status panel, and keeps a clock
// correction entered through "Clock Correction..." for the recording.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/clock_correction_dialog.h"
#include "app/commands.h"
#include "app/main_dialog.h"
#include "app/modal_driver.h"
#include "app/qt_environment.h"
#include "app/window_fixture.h"
#include "encode/synth.h"
#include "recording/clock_correction.h"
#include "recording/time_text.h"
#include "support/test_support.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using test::PumpUntil;

// Plays a two-second synthetic recording in the window under several time zones and checks that
// the recorder's times do not shift with them, then sets, reloads and removes a clock correction.
// SetUp points XDG_DATA_HOME at the test's own folder, so a saved correction outlives one window
// and is found by the next. PlayToTheEnd starts a window and EnterCorrection works on the one it
// returns. The last two tests need no window: they check the corrected time's text and the menu
// rule.
class RecorderClockWindow : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (const char* old = std::getenv("XDG_DATA_HOME")) oldData_ = old;
        // Kept apart from oldData_, because a variable that was set to an empty text must come
        // back as empty and not be unset.
        hadData_ = std::getenv("XDG_DATA_HOME") != nullptr;
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        SynthOptions options;
        options.channels = 4;
        options.seconds = 2;
        options.audio = false;
        DateTime start;
        start.year = 2026;
        start.month = 12;
        start.day = 19;
        start.hour = 14;
        start.minute = 32;
        // With 14:32 as the start, the recording's two seconds are 14:32:00 and 14:32:01; the
        // later one is what the panel must show at the end.
        options.startTime = ClockSeconds(start);
        std::string error;
        // A fatal failure here makes GoogleTest skip the test body, while TearDown still runs and
        // restores the variable.
        ASSERT_TRUE(SynthesizeRecording(path_, options, &error)) << error;
    }
    void TearDown() override {
        // The base class finishes first, while XDG_DATA_HOME still names the test's folder; after
        // that the earlier value returns.
        WindowTest::TearDown();
        if (hadData_) ::setenv("XDG_DATA_HOME", oldData_.c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    // Starts the window on the recording and waits until it pauses at its end.
    MainDialog& PlayToTheEnd() {
        MainDialog& d = Start({"\"" + path_ + "\""});
        // ASSERT_TRUE would not compile in a function that returns a value, so a timeout is
        // recorded and the window is returned all the same.
        EXPECT_TRUE(PumpUntil([&] { return d.Panel()->Text1() == QStringLiteral("PAUSE"); }, 30000))
            << d.Panel()->Text1().toStdString();
        return d;
    }
    // "Clock Correction..." answered by typing each text into the field and
    // pressing OK (a refused text leaves the dialog open for the next), or by Remove.
    void EnterCorrection(MainDialog& d, std::vector<QString> texts, bool remove = false) {
        test::ModalDriver driver;
        // The answer is registered before RunCommand opens the modal dialog, and Done() checks
        // afterwards that it was used. With remove set, texts is ignored.
        driver.Then<ClockCorrectionDialog>([texts, remove](ClockCorrectionDialog& c) {
            test::SaveShot(c, remove ? "clock-correction-remove" : "clock-correction-dialog");
            if (remove) {
                QTest::mouseClick(c.RemoveButton(), Qt::LeftButton);
                return;
            }
            for (const QString& text : texts) {
                c.OffsetEdit()->setText(text);
                QTest::mouseClick(c.OkButton(), Qt::LeftButton);
            }
        });
        d.RunCommand(kCmdClockCorrection);
        EXPECT_TRUE(driver.Done());
    }
    std::string path_ = (dir_ / "clock.KSR").string();
    std::string oldData_;
    bool hadData_ = false;
};

TEST_F(RecorderClockWindow, StatusPanelShowsTheRecordersClockUnderTwoZonesAndTheCorrectionBeside) {
    // In December New York is at UTC-5 and Lord Howe at UTC+11, so a time converted through the
    // machine's zone would differ between the two rounds.
    for (const char* zone : {"America/New_York", "Australia/Lord_Howe"}) {
        SCOPED_TRACE(zone);
        test::ScopedTimeZone tz(zone);
        MainDialog& d = PlayToTheEnd();
        EXPECT_TRUE(d.Panel()->Text2().startsWith(QStringLiteral("2026/12/19 14:32:01   end of the recording")))
            << d.Panel()->Text2().toStdString();
        EXPECT_EQ(d.Panel()->ClockText(), QStringLiteral("Recorder clock"));
        test::SaveShot(d, std::string("recorder-clock-") + (std::string(zone) == "America/New_York" ? "new-york"
                                                                                                    : "lord-howe"));
        d.Shutdown();
    }

    // Set (a text that is no correction is refused first), shown beside the recorder's time, kept.
    {
        test::ScopedTimeZone tz("Asia/Kolkata");
        MainDialog& d = PlayToTheEnd();
        EnterCorrection(d, {QStringLiteral("later"), QStringLiteral("+00:01:23")});
        // Fatal, because back() on an empty container is undefined.
        ASSERT_FALSE(messages_.empty());
        EXPECT_EQ(messages_.back(), "Please enter a correction like +00:01:23 or -01:00:00.");
        EXPECT_TRUE(PumpUntil([&] { return d.Panel()->ClockText() == QStringLiteral("Recorder clock +00:01:23"); },
                              5000))
            << d.Panel()->ClockText().toStdString();
        // 83 seconds after 14:32:01 is 14:33:24; the recorder's own time stays in front and the
        // corrected one follows in brackets.
        EXPECT_TRUE(PumpUntil([&] { return d.Panel()->Text2().startsWith(
                                           QStringLiteral("2026/12/19 14:32:01 [14:33:24]")); },
                              5000))
            << d.Panel()->Text2().toStdString();
        // Read back by the recording's path, in seconds: 1 * 60 + 23 = 83.
        EXPECT_EQ(LoadClockCorrection(path_), std::optional<std::int64_t>(83));
        test::SaveShot(d, "recorder-clock-corrected");
        d.Shutdown();
    }

    // Kept: the next start under another zone shows it at once; Remove takes it away.
    test::ScopedTimeZone tz("America/New_York");
    MainDialog& d = PlayToTheEnd();
    EXPECT_EQ(d.Panel()->ClockText(), QStringLiteral("Recorder clock +00:01:23"));
    EXPECT_TRUE(d.Panel()->Text2().startsWith(QStringLiteral("2026/12/19 14:32:01 [14:33:24]")))
        << d.Panel()->Text2().toStdString();
    EnterCorrection(d, {}, true);
    EXPECT_TRUE(PumpUntil([&] { return d.Panel()->ClockText() == QStringLiteral("Recorder clock"); }, 5000));
    EXPECT_TRUE(PumpUntil([&] { return !d.Panel()->Text2().contains(QLatin1Char('[')); }, 5000))
        << d.Panel()->Text2().toStdString();
    // Removal leaves no value at all, which differs from a stored correction of 0.
    EXPECT_EQ(LoadClockCorrection(path_), std::nullopt);
    // Closed, the panel names no clock.
    d.RunCommand(kCmdCloseRecording);
    EXPECT_TRUE(PumpUntil([&] { return d.Panel()->ClockText().isEmpty(); }, 5000));
}

TEST(ClockCorrectionText, CorrectedTimeBesideTheRecordersIsItsTimeOfDayOnTheSameDay) {
    // The day of the month is the fourth value, 19, so t is one minute before midnight on
    // 2026/12/19.
    const DateTime t{2026, 12, 6, 19, 23, 59, 0, 0};
    // While the corrected time stays on t's day, the date parts of the format are dropped and %p
    // is kept: +59 gives 23:59:59. At +60 the day becomes the 20th and the full format is used.
    // The date parts go wherever they stand, as the last format shows with %Y at its end.
    const struct {
        std::int64_t correction;
        const char* format;
        const char* shown;
    } cases[] = {
        {59, "%Y/%m/%d %H:%M:%S", "23:59:59"},
        {60, "%Y/%m/%d %H:%M:%S", "2026/12/20 00:00:00"},
        {-86400, "%y/%m/%d %H:%M:%S", "26/12/18 23:59:00"},
        {-12 * 3600, "%y/%m/%d %p %I:%M:%S", "AM 11:59:00"},
        {30, "%b %d %p %I:%M:%S %Y", "PM 11:59:30"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatCorrectedTime(t, c.correction, c.format), c.shown) << c.format;
}

TEST(ClockCorrectionMenu, IsInThePlayersMenuAndNeedsAnOpenRecording) {
    bool found = false;
    for (const MenuItem& item : PlayerMenuItems())
        found = found || (item.id == kCmdClockCorrection && std::string(item.label) == "Clock Correction...");
    EXPECT_TRUE(found);
    // The default inputs have no open recording; setting sourceOpen alone must be enough to enable
    // the command.
    CommandInputs in;
    EXPECT_FALSE(EvaluateCommand(kCmdClockCorrection, in).enabled);
    in.sourceOpen = true;
    EXPECT_TRUE(EvaluateCommand(kCmdClockCorrection, in).enabled);
}

}  // namespace
}  // namespace kestrel::app
