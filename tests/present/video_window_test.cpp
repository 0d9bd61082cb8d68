/*
 * Checks how channels are laid out in panes and how the video window reacts to split commands,
 * mouse input and incoming pictures, all without a real screen. The layout tests call LayoutPanes
 * directly with plain arrays. The window tests send commands or clicks to a VideoWindow and read
 * back its split, visible channels and pane rectangles, while a recording surface notes the
 * repaints and stored pictures the window reports. Split pages and channels count from 0, so
 * channel 8 is the one labelled CH9. The last test presents pictures from a second thread while
 * the layout changes.
 */
#include "present/video_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

// Takes the place of the drawing side and only notes the calls it gets. clears counts the repaints
// that also clear, so it is part of repaints. Nothing here is locked: a test with a second thread
// must join it before reading stored.
struct RecordingSurface : VideoWindowSurface {
    struct Stored {
        int channel;
        bool visible;
    };
    std::vector<Stored> stored;
    int repaints = 0;
    int clears = 0;
    void PictureStored(VideoWindow&, int channel, bool visible) override { stored.push_back({channel, visible}); }
    void RepaintAll(VideoWindow&, bool clearing) override {
        ++repaints;
        if (clearing) ++clears;
    }
};

// Makes a picture of one and a half bytes per pixel, so 640 x 224 takes 215040 bytes. The cast
// comes first so that the whole product is computed as size_t.
std::vector<std::uint8_t> Picture(int w, int h, std::uint8_t fill) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3 / 2, fill);
}

TEST(PaneLayout, SplitFourOverAnOddAreaGivesTheExtraPixelToTheFirstColumnAndRow) {
    PaneRect r[4];
    bool v[4] = {};
    // The arguments are channel count, split, page, width and height. 641 divides into 321 + 320
    // and 449 into 225 + 224; right and bottom are exclusive, so one pane's right edge is its
    // neighbour's left.
    LayoutPanes(4, 4, 0, 641, 449, r, v);
    EXPECT_EQ(r[0], (PaneRect{0, 0, 321, 225}));
    EXPECT_EQ(r[1], (PaneRect{321, 0, 641, 225}));
    EXPECT_EQ(r[2], (PaneRect{0, 225, 321, 449}));
    EXPECT_EQ(r[3], (PaneRect{321, 225, 641, 449}));
    for (bool b : v) EXPECT_TRUE(b);
}

TEST(PaneLayout, SecondPageOfSplitNineShowsTheLastSevenOfSixteen) {
    PaneRect r[16];
    bool v[16] = {};
    // Page 1 of split 9 starts at channel 9, which leaves 16 - 9 = 7 channels. Channel 15 is in
    // slot 6, the first column of the third row. Channels off the page also get the rectangle of
    // their slot, so visibility must be read from v and not from r.
    LayoutPanes(16, 9, 1, 640, 448, r, v);
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(v[i]) << i;
    for (int i = 9; i < 16; ++i) EXPECT_TRUE(v[i]) << i;
    EXPECT_EQ(r[9], (PaneRect{0, 0, 214, 150}));
    EXPECT_EQ(r[15], (PaneRect{0, 299, 214, 448}));
    EXPECT_EQ(r[0], r[9]);  // same slot on the other page
}

TEST(PaneLayout, PanesOfEveryModeTileTheAreaExactly) {
    // The sizes include areas with fewer pixels than panes, such as 1 x 1, where some panes must
    // come out empty.
    const int sizes[][2] = {{640, 448}, {641, 449}, {1, 1}, {1003, 517}, {3, 5}};
    for (int mode : {1, 4, 9, 16}) {
        for (const auto& s : sizes) {
            PaneRect r[16];
            bool v[16] = {};
            LayoutPanes(mode, mode, 0, s[0], s[1], r, v);
            // Counts how many panes cover each pixel. A 0 would be a gap and a 2 an overlap, so
            // exactly 1 everywhere proves the tiling.
            std::vector<int> cover(static_cast<std::size_t>(s[0] * s[1]), 0);
            for (int i = 0; i < mode; ++i) {
                for (int y = r[i].top; y < r[i].bottom; ++y)
                    for (int x = r[i].left; x < r[i].right; ++x) ++cover[static_cast<std::size_t>(y * s[0] + x)];
            }
            for (int c : cover) ASSERT_EQ(c, 1) << "mode " << mode << " area " << s[0] << "x" << s[1];
        }
    }
}

TEST(PaneLayout, ChannelsAboveTheCountAreNotTouched) {
    PaneRect r[16];
    bool v[16];
    // Starting from true tells a written false from an entry left alone: channel 4 is within the
    // count of 5 and gets cleared, while channel 5 keeps both its flag and its odd rectangle.
    for (auto& b : v) b = true;
    r[5] = {1, 2, 3, 4};
    LayoutPanes(5, 4, 0, 640, 480, r, v);
    EXPECT_FALSE(v[4]);  // page 1
    EXPECT_TRUE(v[5]);
    EXPECT_EQ(r[5], (PaneRect{1, 2, 3, 4}));
}

// The 3x3 and 4x4 grids over the 640 x 448 video area: the first width % d
// columns and height % d rows are one pixel larger.
TEST(PaneLayout, NineAndSixteenPanesOfSixteenChannels) {
    struct Case {
        int mode;
        int page;
        int channel;
        PaneRect rect;
    };
    const Case cases[] = {
        // Split 9, page 0: 640 = 214 + 213 + 213, 448 = 150 + 149 + 149.
        {9, 0, 0, {0, 0, 214, 150}},
        {9, 0, 1, {214, 0, 427, 150}},
        {9, 0, 2, {427, 0, 640, 150}},
        {9, 0, 3, {0, 150, 214, 299}},
        {9, 0, 4, {214, 150, 427, 299}},
        {9, 0, 8, {427, 299, 640, 448}},
        // Split 9, page 1: CH10 in the first slot.
        {9, 1, 9, {0, 0, 214, 150}},
        {9, 1, 13, {214, 150, 427, 299}},
        // Split 16: 160 x 112 cells, no remainder.
        {16, 0, 0, {0, 0, 160, 112}},
        {16, 0, 3, {480, 0, 640, 112}},
        {16, 0, 4, {0, 112, 160, 224}},
        {16, 0, 10, {320, 224, 480, 336}},
        {16, 0, 15, {480, 336, 640, 448}},
        // Split 4, page 2: CH9-CH12.
        {4, 2, 8, {0, 0, 320, 224}},
        {4, 2, 11, {320, 224, 640, 448}},
    };
    for (const Case& c : cases) {
        PaneRect r[16];
        bool v[16] = {};
        LayoutPanes(16, c.mode, c.page, 640, 448, r, v);
        EXPECT_EQ(r[c.channel], c.rect) << "split " << c.mode << " CH" << c.channel + 1;
        EXPECT_TRUE(v[c.channel]) << "split " << c.mode << " CH" << c.channel + 1;
    }
    // 4x4 over an area of odd size: the first 3 columns 161 wide, the first row 113 high.
    PaneRect r[16];
    bool v[16] = {};
    // 643 is 4 x 160 + 3, so the columns start at 0, 161, 322 and 483 and the last is 160 wide.
    // 449 is 4 x 112 + 1, so the last row starts at 337.
    LayoutPanes(16, 16, 0, 643, 449, r, v);
    EXPECT_EQ(r[0], (PaneRect{0, 0, 161, 113}));
    EXPECT_EQ(r[3], (PaneRect{483, 0, 643, 113}));
    EXPECT_EQ(r[15], (PaneRect{483, 337, 643, 449}));
}

TEST(PaneLayout, LargestSplitHoldsEveryChannelOnOnePage) {
    // Indexed by channel count: the smallest grid that holds them all, so 5 channels already need
    // 9 panes and 10 need 16. Page counts round up: 16 channels in nines take 2 pages.
    const int want[17] = {0, 1, 4, 4, 4, 9, 9, 9, 9, 9, 16, 16, 16, 16, 16, 16, 16};
    for (int n = 0; n <= 16; ++n) EXPECT_EQ(LargestSplitFor(n), want[n]) << n;
    EXPECT_EQ(SplitPages(16, 4), 4);
    EXPECT_EQ(SplitPages(16, 9), 2);
    EXPECT_EQ(SplitPages(6, 4), 2);
    EXPECT_EQ(SplitPages(16, 1), 16);
}

class VideoWindowTest : public ::testing::Test {
protected:
    // Runs before each test on a new fixture object, so no split or remembered layout carries
    // over. Tests that need more than 4 channels raise the count themselves.
    void SetUp() override {
        window.SetSurface(&surface);
        window.Create({0, 0, 640, 448});
        window.SetChannelCount(4);
        window.SetSplitToggledHandler([this] { ++toggles; });
    }
    // Declared before the window, which holds a pointer to it: members are destroyed in reverse
    // order, so the surface outlives the window.
    RecordingSurface surface;
    VideoWindow window;
    int toggles = 0;
};

TEST_F(VideoWindowTest, SplitModesAboveTheChannelCountOrOffTheGridAreRefused) {
    ASSERT_TRUE(window.SetSplit(4, 0));
    const int repaints = surface.repaints;
    // With 4 channels, 9 and 16 are larger than the grid needed, and the other values are no grid
    // at all. A refusal must leave the split as it was and cause no repaint.
    for (auto [mode, page] : {std::pair{9, -1}, {16, 0}, {0, 0}, {-1, 0}, {2, 0}, {3, -1}}) {
        EXPECT_FALSE(window.SetSplit(mode, page)) << mode;
    }
    EXPECT_EQ(window.GetSplit(), (SplitState{4, 0}));
    EXPECT_EQ(surface.repaints, repaints);
}

TEST_F(VideoWindowTest, RepeatedSplitCommandsStepThroughThePagesAndWrap) {
    ASSERT_TRUE(window.SetSplit(1, 0));
    std::vector<int> pages;
    // Page -1 asks for the next page. Four channels in split 1 make four pages, so the fourth
    // press wraps to 0; in this split the page number is also the channel shown.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(window.SetSplit(1, -1));
        pages.push_back(window.GetSplit().page);
        EXPECT_TRUE(window.IsVisible(pages.back()));
    }
    EXPECT_EQ(pages, (std::vector<int>{1, 2, 3, 0}));
    // A new mode starts at its first page; a single mode is never remembered.
    ASSERT_TRUE(window.SetSplit(1, 2));
    ASSERT_TRUE(window.SetSplit(4, -1));
    EXPECT_EQ(window.GetSplit(), (SplitState{4, 0}));
    ASSERT_TRUE(window.SetSplit(4, -1));  // only one page of four
    EXPECT_EQ(window.GetSplit(), (SplitState{4, 0}));
    ASSERT_TRUE(window.SetSplit(1, 3));
    EXPECT_EQ(window.GetRememberedSplit(), (SplitState{4, 0}));
}

// Which channels each press of a split command shows, for each channel count.
TEST_F(VideoWindowTest, SplitCommandsPageThroughTheChannelsOfEveryCount) {
    const auto shown = [&] {
        std::vector<int> channels;
        for (int ch = 0; ch < window.GetChannelCount(); ++ch)
            if (window.IsVisible(ch)) channels.push_back(ch + 1);
        return channels;
    };
    struct Case {
        int channels;
        int mode;
        std::vector<std::vector<int>> presses;  // what each press shows, CH numbers
    };
    const Case cases[] = {
        {16, 4, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}, {1, 2, 3, 4}}},
        {16, 9, {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, 15, 16}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}},
        {16, 16, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}},
        {16, 1, {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, {10}, {11}, {12}, {13}, {14}, {15}, {16}, {1}}},
        {6, 9, {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}}},
        {6, 4, {{1, 2, 3, 4}, {5, 6}, {1, 2, 3, 4}}},
        {4, 4, {{1, 2, 3, 4}, {1, 2, 3, 4}}},
    };
    for (const Case& c : cases) {
        window.SetChannelCount(c.channels);
        ASSERT_TRUE(window.SetSplit(c.mode == 1 ? 4 : 1, 0));  // another mode first: the next press starts at page 0
        for (std::size_t i = 0; i < c.presses.size(); ++i) {
            ASSERT_TRUE(window.SetSplit(c.mode, -1));
            EXPECT_EQ(shown(), c.presses[i]) << c.channels << " channels, split " << c.mode << ", press " << i + 1;
        }
    }
    // The splits offered: up to the smallest grid that holds every channel.
    struct Offer {
        int channels;
        int mode;
        bool accepted;
    };
    // 9 channels fit split 9, so 16 is refused, while a tenth channel makes 16 available. Smaller
    // splits than the largest one stay allowed.
    for (const Offer o : {Offer{16, 16, true}, Offer{16, 9, true}, Offer{10, 16, true}, Offer{9, 16, false},
                          Offer{9, 9, true}, Offer{5, 9, true}, Offer{5, 16, false}, Offer{4, 9, false},
                          Offer{4, 16, false}, Offer{1, 4, false}, Offer{1, 1, true}}) {
        window.SetChannelCount(o.channels);
        EXPECT_EQ(window.SetSplit(o.mode, 0), o.accepted) << o.channels << " channels, split " << o.mode;
    }
}

TEST_F(VideoWindowTest, DoubleClickInEveryGridEnlargesThePaneAndComesBackToItsPage) {
    window.SetChannelCount(16);
    struct Case {
        int mode;
        int page;
        int x, y;
        int channel;  // the pane under the point
    };
    // Each point is traced to a slot and then to page x split + slot. In split 9, (600, 20) lies
    // in the third column of the first row, slot 2, so on page 1 it is channel 9 + 2 = 11.
    for (const Case c : {Case{9, 0, 300, 200, 4}, Case{9, 1, 600, 20, 11}, Case{16, 0, 500, 400, 15},
                         Case{16, 0, 170, 120, 5}, Case{4, 3, 330, 230, 15}, Case{4, 1, 10, 10, 4}}) {
        ASSERT_TRUE(window.SetSplit(c.mode, c.page));
        window.OnLeftDoubleClick(c.x, c.y);
        EXPECT_EQ(window.GetSplit(), (SplitState{1, c.channel})) << "split " << c.mode << " page " << c.page;
        EXPECT_TRUE(window.IsVisible(c.channel));
        EXPECT_EQ(window.GetPaneRect(c.channel), (PaneRect{0, 0, 640, 448}));
        // With one pane shown the position no longer matters: the click restores the remembered
        // split along with its page.
        window.OnLeftDoubleClick(5, 5);
        EXPECT_EQ(window.GetSplit(), (SplitState{c.mode, c.page}));
    }
}

TEST_F(VideoWindowTest, FewerChannelsBringTheSplitBackWithinThemAndMoreKeepIt) {
    window.SetChannelCount(16);
    ASSERT_TRUE(window.SetSplit(16, 0));
    window.SetChannelCount(4);  // another recording
    EXPECT_EQ(window.GetSplit(), (SplitState{4, 0}));
    for (int ch = 0; ch < 4; ++ch) EXPECT_TRUE(window.IsVisible(ch)) << ch;
    window.SetChannelCount(16);
    ASSERT_TRUE(window.SetSplit(4, 3));
    // Six channels in fours have pages 0 and 1 only. A page that no longer exists falls back to 0,
    // not to the last one left.
    window.SetChannelCount(6);
    EXPECT_EQ(window.GetSplit(), (SplitState{4, 0}));  // page 3 is gone
    // A double-click still brings back a layout the fewer channels have.
    window.SetChannelCount(16);
    ASSERT_TRUE(window.SetSplit(16, 0));
    window.OnLeftDoubleClick(500, 400);  // CH16 alone
    EXPECT_EQ(window.GetSplit(), (SplitState{1, 15}));
    window.SetChannelCount(4);
    EXPECT_EQ(window.GetSplit(), (SplitState{1, 0}));
    // The remembered split 16 is too large for 4 channels, so the click restores split 4 instead
    // of a layout that SetSplit would refuse.
    window.OnLeftDoubleClick(10, 10);
    EXPECT_EQ(window.GetSplit(), (SplitState{4, 0}));
    window.SetChannelCount(16);
    ASSERT_TRUE(window.SetSplit(4, 3));
    window.SetChannelCount(6);
    // Growing while pictures come in keeps the split and the page, and its panes.
    ASSERT_TRUE(window.SetSplit(4, 1));
    const PaneRect before = window.GetPaneRect(4);
    // The result tells whether the count changed. Unlike SetChannelCount, this call can only raise
    // it, so a later smaller value is ignored.
    EXPECT_TRUE(window.GrowChannelCount(16));
    EXPECT_FALSE(window.GrowChannelCount(12));  // never shrinks
    EXPECT_FALSE(window.GrowChannelCount(40));  // at most 16, already there
    EXPECT_EQ(window.GetChannelCount(), 16);
    EXPECT_EQ(window.GetSplit(), (SplitState{4, 1}));
    EXPECT_EQ(window.GetPaneRect(4), before);
    // Page 1 of split 4 showed only channels 4 and 5 while there were six; after growing, 6 and 7
    // fill its empty slots.
    for (int ch = 0; ch < 16; ++ch) EXPECT_EQ(window.IsVisible(ch), ch >= 4 && ch < 8) << ch;
}

TEST_F(VideoWindowTest, DoubleClickTogglesBetweenOnePaneAndTheRememberedLayout) {
    // Fresh window: nothing remembered yet, so a double-click shows channel 0 alone.
    window.OnLeftDoubleClick(500, 400);
    EXPECT_EQ(window.GetSplit(), (SplitState{1, 0}));
    EXPECT_EQ(toggles, 1);

    ASSERT_TRUE(window.SetSplit(4, 0));
    // Below y = 224 and left of x = 320 is slot 2, the first pane of the second row.
    window.OnLeftDoubleClick(10, 300);  // channel 2's pane, bottom left
    EXPECT_EQ(window.GetSplit(), (SplitState{1, 2}));
    EXPECT_TRUE(window.IsVisible(2));
    EXPECT_FALSE(window.IsVisible(0));
    window.OnLeftDoubleClick(600, 20);
    EXPECT_EQ(window.GetSplit(), (SplitState{4, 0}));
    EXPECT_EQ(toggles, 3);
    // Peek reads the last event without consuming it, unlike Take.
    EXPECT_EQ(window.Mouse().Peek().button, kMouseLeftDoubleClick);
}

TEST_F(VideoWindowTest, DoubleClickOnAnEmptySlotKeepsTheLayoutButStillNotifies) {
    window.SetChannelCount(6);
    ASSERT_TRUE(window.SetSplit(4, 1));  // channels 4 and 5 in the top row only
    // The point lies in slot 2 of page 1, which would be channel 4 + 2 = 6, one past the last of
    // six channels. The handler runs even though the split stays.
    window.OnLeftDoubleClick(100, 400);
    EXPECT_EQ(window.GetSplit(), (SplitState{4, 1}));
    EXPECT_EQ(toggles, 1);
}

TEST_F(VideoWindowTest, MouseButtonFollowsDownMoveUpAndIgnoresPointsOutside) {
    MouseRemoteState& m = window.Mouse();
    MouseEvent e;
    window.OnLeftButtonDown(10, 20);
    ASSERT_TRUE(m.Take(e));
    EXPECT_EQ(e.button, kMouseLeftHeld);
    EXPECT_EQ(e.width, 640);
    EXPECT_EQ(e.height, 448);
    window.OnMouseMove(30, 40, kMouseFlagLeft);
    ASSERT_TRUE(m.Take(e));
    EXPECT_EQ(e.button, kMouseLeftHeld);
    EXPECT_EQ(e.x, 30);
    EXPECT_EQ(e.y, 40);
    window.OnMouseMove(31, 40, kMouseFlagLeft | kMouseFlagRight);  // both held: button unchanged
    ASSERT_TRUE(m.Take(e));
    EXPECT_EQ(e.button, kMouseLeftHeld);
    // Valid x values run from 0 to 639, so 640 is just outside. The ignored release leaves the
    // button held until one arrives inside the window.
    window.OnButtonUp(640, 40);  // outside: nothing recorded
    EXPECT_FALSE(m.Take(e));
    EXPECT_EQ(m.Peek().button, kMouseLeftHeld);
    window.OnButtonUp(50, 60);
    ASSERT_TRUE(m.Take(e));
    EXPECT_EQ(e.button, kMouseNoButton);
    EXPECT_FALSE(m.Take(e));  // taken once

    // The double-click stays pending through the release that follows, so Take returns its button
    // and its position 5, not 6.
    window.OnRightDoubleClick(5, 5);
    window.OnButtonUp(6, 6);  // an up after a double-click is not recorded
    ASSERT_TRUE(m.Take(e));
    EXPECT_EQ(e.button, kMouseRightDoubleClick);
    EXPECT_EQ(e.x, 5);
    window.OnMouseMove(-1, 5, 0);
    // y = 448 equals the height and is therefore outside, as is the negative x above.
    window.OnRightButtonDown(5, 448);
    EXPECT_FALSE(m.Take(e));
}

TEST_F(VideoWindowTest, PresentFrameStoresAcceptedPicturesAndRefusesOthersUntouched) {
    // Only channel 1 is on the page, which is why the two pictures below report different
    // visibility.
    ASSERT_TRUE(window.SetSplit(1, 1));
    const DateTime stamp{2026, 1, 5, 2, 3, 4, 5, 0};
    auto pic = Picture(640, 224, 77);
    EXPECT_TRUE(window.PresentFrame(1, stamp, pic.data(), 640, 224));
    auto half = Picture(320, 272, 33);
    EXPECT_TRUE(window.PresentFrame(0, stamp, half.data(), 320, 272));  // stored though not on the page
    ASSERT_EQ(surface.stored.size(), 2u);
    EXPECT_TRUE(surface.stored[0].visible);
    EXPECT_FALSE(surface.stored[1].visible);
    EXPECT_TRUE(window.HasPicture(1));
    EXPECT_EQ(window.GetPictureWidth(0), 320);
    EXPECT_EQ(window.GetPictureHeight(0), 272);
    // The last byte of a 640 x 224 picture, checked to show that the copy reaches its end.
    EXPECT_EQ(window.GetPicture(1)[640 * 224 * 3 / 2 - 1], 77);
    EXPECT_EQ(window.GetStamp(1), stamp);

    // The buffer is large enough for each size below, so the refusals rest on the dimensions
    // alone. Its fill of 1 differs from the stored 77, so a partial overwrite of the first byte
    // would show.
    auto big = Picture(704, 240, 1);
    const std::pair<int, int> refused[] = {{704, 224}, {640, 240}, {640, 0}, {0, 224}};
    for (auto [w, h] : refused) EXPECT_FALSE(window.PresentFrame(1, {}, big.data(), w, h)) << w << "x" << h;
    EXPECT_FALSE(window.PresentFrame(4, {}, pic.data(), 640, 224));
    EXPECT_FALSE(window.PresentFrame(-1, {}, pic.data(), 640, 224));
    // Still the two accepted pictures: a refused one is not reported to the surface.
    EXPECT_EQ(surface.stored.size(), 2u);
    EXPECT_EQ(window.GetPicture(1)[0], 77);
    EXPECT_EQ(window.GetPictureWidth(1), 640);
    EXPECT_FALSE(window.HasPicture(4));

    // Forgets the pictures of all channels and asks the surface for a single repaint that clears.
    window.ClearAll();
    EXPECT_FALSE(window.HasPicture(0));
    EXPECT_FALSE(window.HasPicture(1));
    EXPECT_EQ(surface.clears, 1);
}

TEST(VideoWindow, WithoutAWindowPicturesAreStoredButNothingRepaints) {
    VideoWindow window;
    // No Create call was made, so there is nothing to repaint and the result is false; storing
    // pictures works regardless.
    EXPECT_FALSE(window.RepaintAll());
    EXPECT_EQ(window.GetSplit(), (SplitState{1, 0}));
    auto pic = Picture(640, 272, 9);
    EXPECT_TRUE(window.PresentFrame(0, {}, pic.data(), 640, 272));
    EXPECT_FALSE(window.PresentFrame(1, {}, pic.data(), 640, 272));  // one channel until told otherwise
    // A text colour of 0 is kept as 0x050505, while the outline colour below is kept as given.
    window.SetTextColour(0);
    window.SetOutlineColour(0x102030);
    EXPECT_EQ(window.GetOsd().textColour, 0x050505u);
    EXPECT_EQ(window.GetOsd().outlineColour, 0x102030u);
}

// The worker presents while the user-interface thread changes the layout.
TEST(VideoWindow, PresentingFromAnotherThreadWhileTheLayoutChanges) {
    VideoWindow window;
    RecordingSurface surface;
    window.SetSurface(&surface);
    window.Create({0, 0, 640, 480});
    window.SetChannelCount(16);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        auto pic = Picture(640, 224, 5);
        // Cycles through all 16 channels, 125 pictures each, so most go to channels that are off
        // the page at that moment. They must be stored all the same.
        for (int i = 0; i < 2000; ++i) window.PresentFrame(i % 16, {}, pic.data(), 640, 224);
        done = true;
    });
    int n = 0;
    const int modes[] = {1, 4, 9, 16};
    while (!done) {
        window.SetSplit(modes[n % 4], -1);
        // Widths run from 320 to 326 and heights from 240 to 244, so the panes keep changing size
        // under the worker.
        window.OnSize(320 + n % 7, 240 + n % 5);
        ++n;
    }
    // The join must come before stored is read, since the worker's calls append to it without a
    // lock. A count of 2000 means no picture was lost or refused because of a layout change.
    worker.join();
    EXPECT_EQ(surface.stored.size(), 2000u);
}

}  // namespace
}  // namespace kestrel
