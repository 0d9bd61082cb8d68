/*
 * Checks the playback engine at two levels. The first tests call the plain rule functions (state
 * words, command codes, frame intervals, delays, jumps) with fixed inputs and need no thread. The
 * later ones drive a PlayerEngine, mostly through a Rig that feeds it made-up units and records
 * the states it reports. Once a recording is open, states change on a worker thread, so these
 * tests wait on the observer before they look at the engine. Stored values such as the speed can
 * be read straight after the call.
 */
#include <gtest/gtest.h>

#include "decode/format_table.h"
#include "engine/player_engine.h"
#include "engine_fakes.h"

namespace kestrel {
namespace {

using test::Rig;

// The state number is the index into the table. Words shorter than five characters are padded, and
// numbers outside 0 to 7 give an empty string rather than a null pointer.
TEST(EngineRules, StateWordsKeepTheirTrailingSpaces) {
    const char* expected[] = {"READY", "STOP ", "PLAY ", "PLAY ", "STEPF", "STEPR", "PAUSE", "SEARCH"};
    for (int s = 0; s < 8; ++s) EXPECT_STREQ(PlaybackStateWord(s), expected[s]);
    EXPECT_STREQ(PlaybackStateWord(8), "");
    EXPECT_STREQ(PlaybackStateWord(-1), "");
}

// The results are indexes into the same state words: code 2 gives 6, "PAUSE", and code 5 gives 4,
// "STEPF". -1 marks a code that leads to no state.
TEST(EngineRules, CommandCodesMapToStatesAndOthersAreIgnored) {
    EXPECT_EQ(StateForCommand(2), 6);
    EXPECT_EQ(StateForCommand(3), 2);
    EXPECT_EQ(StateForCommand(4), 3);
    EXPECT_EQ(StateForCommand(5), 4);
    EXPECT_EQ(StateForCommand(6), 5);
    EXPECT_EQ(StateForCommand(7), 7);
    for (int code : {0, 1, 8, -3}) EXPECT_EQ(StateForCommand(code), -1) << code;
}

// The slot holds one command, not a queue: the second Send overwrites the first, and Take empties
// the slot.
TEST(EngineRules, TwoCommandsBeforeTheWorkerLooksCollapseIntoTheLater) {
    CommandSlot slot;
    slot.Send(kCommandPause);
    slot.Send(kCommandStepForward);
    EXPECT_EQ(slot.Take(), kCommandStepForward);
    EXPECT_EQ(slot.Take(), kCommandNone);  // taken once only
}

// Intervals are in microseconds. At equal height, formats 0 and 2 get twice the interval of the
// others tried here: 33333 against 16666 at height 224, 25000 against 12500 at 272.
TEST(EngineRules, FrameIntervalByFormatAndHeight) {
    struct Case {
        int format, height, interval;
    } cases[] = {{0, 224, 33333}, {2, 224, 33333}, {6, 224, 16666}, {1, 224, 16666},
                 {0, 272, 25000}, {2, 272, 25000}, {6, 272, 12500}, {5, 112, 12500}};
    for (const auto& c : cases) EXPECT_EQ(FrameIntervalFor(c.format, c.height), c.interval) << c.format << "/" << c.height;
}

// The delay is interval * (pacing + 1) / speed, cut down to whole milliseconds: 16666 * 4 / 2 is
// 33332 microseconds, so 33. From speed 16 on it is 0 whatever the pacing, while 15.9 still waits
// 2.
TEST(EngineRules, PacingDelayShrinksWithSpeedAndStopsAtSixteen) {
    struct Case {
        int pacing, interval;
        double speed;
        std::uint32_t ms;
    } cases[] = {{0, 33333, 1, 33}, {1, 33333, 1, 66},  {0, 33333, 8, 4},     {0, 33333, 0.1, 333},
                 {3, 16666, 2, 33}, {0, 16666, 1, 16},  {0, 25000, 1, 25},    {0, 12500, 1, 12},
                 {0, 33333, 16, 0}, {9, 33333, 64, 0},  {0, 33333, 15.9, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(PacingDelayMs(c.pacing, c.interval, c.speed), c.ms) << c.pacing << " " << c.interval << " " << c.speed;
    // Huge pacing values saturate instead of wrapping.
    EXPECT_EQ(PacingDelayMs(2000000000, 33333, 0.1), 2147483647u);
}

// A block is 4096 bytes here, so one unit of speed is 5 * 4096 = 20480 and speed 16 gives 327680.
// Fractions of a speed count too: 16.5 gives 337920.
TEST(EngineRules, FastPlayJumpIsFiveBlocksPerUnitOfSpeed) {
    EXPECT_EQ(FastPlayJump(16), 327680u);
    EXPECT_EQ(FastPlayJump(32), 655360u);
    EXPECT_EQ(FastPlayJump(16.5), 337920u);
    // Unbounded doubling must not overflow the conversion.
    EXPECT_GT(FastPlayJump(1e300), UINT64_C(1) << 62);
}

// Play and PlayReverse store the size of the number and drop its sign, since the direction comes
// from the method called. Zero means normal speed, and 8 is the ceiling. SetSpeed also has a floor
// of 0.1.
TEST(EngineCommands, PlayAndSetSpeedLimits) {
    Rig rig(test::VideoUnits(4));
    PlayerEngine& e = *rig.engine;
    e.Play(-3);
    EXPECT_EQ(e.GetSpeed(), 3.0);
    e.Play(0);
    EXPECT_EQ(e.GetSpeed(), 1.0);
    e.Play(12);
    EXPECT_EQ(e.GetSpeed(), 8.0);
    e.PlayReverse(-0.5);
    EXPECT_EQ(e.GetSpeed(), 0.5);
    e.SetSpeed(9.3);
    EXPECT_EQ(e.GetSpeed(), 8.0);
    e.SetSpeed(0.05);
    EXPECT_EQ(e.GetSpeed(), 0.1);
    e.SetSpeed(1.0);
    e.SetSpeed(e.GetSpeed() + 0.1);
    EXPECT_DOUBLE_EQ(e.GetSpeed(), 1.1);
    // No thread runs: the commands change nothing but the stored values.
    EXPECT_EQ(e.GetState(), test::kReady);
}

// The split is the smallest of 1, 4, 9 and 16 that has room for the channels, so 5 channels need
// 9.
TEST(EngineCommands, ConfigureDerivesTheSplitCountFromTheChannelCount) {
    for (auto [channels, split] : {std::pair{1, 1}, {2, 4}, {4, 4}, {5, 9}, {9, 9}, {10, 16}, {16, 16}}) {
        PlayerEngine e(EngineParts{std::make_unique<test::ScriptedSource>(std::vector<test::Unit>{}),
                                   std::make_unique<test::StampingDecoder>(), nullptr});
        EXPECT_EQ(e.Configure({0, 0, 640, 480}, 6, 5, channels, 16000, 4), 1);
        EXPECT_EQ(e.GetSplitCount(), split) << channels;
        EXPECT_EQ(e.GetVideoWindow().GetChannelCount(), 1);  // client view until a mode is chosen
        EXPECT_EQ(e.GetMode(), 2);
    }
}

TEST(EngineCommands, SetModeKeepsOrStoresTheSplitCountAndRefusesUnknownModes) {
    Rig rig(test::VideoUnits(4), 6, 16);
    PlayerEngine& e = *rig.engine;
    auto* decoder = rig.decoder;
    EXPECT_TRUE(e.SetMode(1, 0x7FFFFFFF));  // "all ones": keep
    EXPECT_EQ(e.GetSplitCount(), 16);
    EXPECT_TRUE(e.SetMode(1, 9));
    EXPECT_EQ(e.GetSplitCount(), 9);
    EXPECT_EQ(e.GetVideoWindow().GetChannelCount(), 9);
    EXPECT_EQ(decoder->format, 6);
    EXPECT_FALSE(e.SetMode(3, 4));
    EXPECT_FALSE(e.SetMode(0, 4));
    EXPECT_EQ(e.GetMode(), 1);
    // Mode 2 shows one channel and moves the decoder to its own format. The 4 passed here is not
    // stored: the split of 9 is still there for a return to mode 1.
    EXPECT_TRUE(e.SetMode(2, 4));
    EXPECT_EQ(e.GetMode(), 2);
    EXPECT_EQ(decoder->format, KS_LARK);
    EXPECT_EQ(e.GetVideoWindow().GetChannelCount(), 1);
    EXPECT_EQ(e.GetVideoWindow().GetEngineMode(), 2);
    EXPECT_EQ(e.GetSplitCount(), 9);
}

TEST(EngineCommands, FastForwardAndRewindDoubleOnlyWhilePlayingThatWay) {
    // Long enough that fast play cannot reach the end while the test looks.
    Rig rig(test::VideoUnits(200000));
    PlayerEngine& e = *rig.engine;
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.observer.WaitForState(test::kPlayForward));
    // FastForward may pass the limit of 8 that Play and SetSpeed keep: it starts at 8 and doubles
    // with each further call in the same direction.
    e.FastForward();
    EXPECT_EQ(e.GetSpeed(), 8.0);
    e.FastForward();
    EXPECT_EQ(e.GetSpeed(), 16.0);
    e.FastForward();
    EXPECT_EQ(e.GetSpeed(), 32.0);

    // Count the reports before giving the command. The wait then skips older reports of the same
    // state, yet still finds one that arrives before the wait begins.
    std::size_t seen = rig.observer.StateCount();
    e.Pause();
    ASSERT_TRUE(rig.WaitPaused(seen));
    // From the middle, so that playing backward cannot reach the start (and pause there) while the test
    // looks, however slow the machine.
    seen = rig.observer.StateCount();
    e.SeekTo(e.GetSize() / 2);
    ASSERT_TRUE(rig.observer.WaitForState(test::kPause, seen + 1));
    e.FastForward();  // not playing forward: back to 8
    EXPECT_EQ(e.GetSpeed(), 8.0);
    ASSERT_TRUE(rig.observer.WaitForState(test::kPlayForward, seen));

    seen = rig.observer.StateCount();
    e.FastRewind();  // playing forward, not backward: 8
    EXPECT_EQ(e.GetSpeed(), 8.0);
    ASSERT_TRUE(rig.observer.WaitForState(test::kPlayBackward, seen));
    e.FastRewind();
    EXPECT_EQ(e.GetSpeed(), 16.0);
    seen = rig.observer.StateCount();
    e.FastForward();  // backward at 16: forward at 8
    EXPECT_EQ(e.GetSpeed(), 8.0);
    ASSERT_TRUE(rig.observer.WaitForState(test::kPlayForward, seen));
    // StopPlayback has taken effect when it returns, so the state is read without a wait.
    e.StopPlayback();
    EXPECT_EQ(e.GetState(), test::kReady);
}

TEST(EngineCommands, SpeedSurvivesOpeningTheNextRecording) {
    Rig rig(test::VideoUnits(200000));
    PlayerEngine& e = *rig.engine;
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.observer.WaitForState(test::kPlayForward));
    e.FastForward();
    e.FastForward();
    EXPECT_EQ(e.GetSpeed(), 16.0);
    e.StopPlayback();
    // Drops the first run's reports. Otherwise the wait below could be met by the old forward
    // state before the second run has started.
    rig.observer.Clear();
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.observer.WaitForState(test::kPlayForward));
    EXPECT_EQ(e.GetSpeed(), 16.0);
    // A path that cannot be opened is refused.
    EXPECT_FALSE(e.OpenAndPlay("missing", false));
}

TEST(EngineCommands, CurrentTimeIsHiddenWhileReady) {
    Rig rig(test::VideoUnits(3));
    PlayerEngine& e = *rig.engine;
    DateTime t;
    EXPECT_FALSE(e.QueryCurrentTime(t));
    ASSERT_TRUE(rig.Open());
    // Reaching the end pauses playback and does not return it to ready, so the time can still be
    // asked for.
    ASSERT_TRUE(rig.WaitPaused());  // played to the end
    ASSERT_TRUE(e.QueryCurrentTime(t));
    EXPECT_EQ(t.year, 2026);
    e.StopPlayback();
    EXPECT_EQ(e.GetState(), test::kReady);
    EXPECT_FALSE(e.QueryCurrentTime(t));  // the source still holds a valid time
    EXPECT_TRUE(e.IsSourceOpen());
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

TEST(EngineCommands, SwitchingToPlayerModeEndsAConnectionThatIsStillTrying) {
    Rig rig(test::VideoUnits(6));
    PlayerEngine& e = *rig.engine;
    ASSERT_TRUE(e.SetMode(2, 1));
    // Nothing listens on port 1: the client keeps trying and never logs in.
    EXPECT_EQ(e.ConnectDirect("127.0.0.1", 1, ""), 1);
    EXPECT_TRUE(e.HasThread());
    EXPECT_FALSE(e.IsLoggedIn());
    // Leaving mode 2 ends the client's thread before SetMode returns, so both checks below can
    // follow at once.
    ASSERT_TRUE(e.SetMode(1, 4));
    EXPECT_FALSE(e.HasThread());
    EXPECT_FALSE(e.GetNetClient().HasThread());
    // The worker is free again for a recording.
    e.Play(8);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.WaitPaused());
    EXPECT_EQ(rig.observer.Units().size(), 6u);
}

}  // namespace
}  // namespace kestrel
