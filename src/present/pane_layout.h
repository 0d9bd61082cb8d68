// The split layouts: which channel goes into which pane of which page.
#pragma once

namespace kestrel {

// A rectangle with exclusive right and bottom edges.
struct PaneRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool IsEmpty() const { return right <= left || bottom <= top; }
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    friend bool operator==(const PaneRect&, const PaneRect&) = default;
};

// True for the split modes a page can have: 1, 4, 9 or 16 panes.
bool IsSplitMode(int mode);

// Grid side of a split mode: the square root, rounded up for non-squares.
int SplitGridSide(int splitMode);

// The largest split mode a window of channelCount channels offers: the
// smallest grid that holds them all (4 channels: 4; 5 to 9: 9; 10 to 16: 16),
// 0 without channels. Smaller modes page through the channels.
int LargestSplitFor(int channelCount);

// Pages of a split mode: ceil(channelCount / splitMode), at least 1.
int SplitPages(int channelCount, int splitMode);

// Lays out channels 0..channelCount-1 over a width x height area for the
// given split mode and shown page: channel k sits on page k / splitMode at
// grid slot k % splitMode (left to right, then top to bottom). The first
// width % d columns and height % d rows are one pixel larger, so the panes
// tile the area exactly. Writes rects[i] and visible[i] for i < channelCount
// only. A splitMode below 1 lays out nothing.
void LayoutPanes(int channelCount, int splitMode, int page, int width, int height, PaneRect* rects, bool* visible);

}  // namespace kestrel
