/*
 * Splits a window into a square grid of panes and spreads the channels over pages of that grid.
 * LayoutPanes computes rectangles for the channels of all pages, not just the shown one, and marks
 * which are visible.
 */
#include "present/pane_layout.h"

#include <algorithm>

namespace kestrel {

bool IsSplitMode(int mode) { return mode == 1 || mode == 4 || mode == 9 || mode == 16; }

int SplitGridSide(int splitMode) {
    int d = 0;
    while ((d + 1) * (d + 1) <= splitMode) ++d;
    // Rounds up, so 8 gives 3; 0 gives 1, which keeps the side usable as a divisor.
    if (d == 0 || d * d != splitMode) ++d;
    return d;
}

int LargestSplitFor(int channelCount) {
    if (channelCount < 1) return 0;
    // Ascending order makes the first fit the smallest.
    for (const int mode : {1, 4, 9}) {
        if (channelCount <= mode) return mode;
    }
    return 16;
}

int SplitPages(int channelCount, int splitMode) {
    if (splitMode < 1 || channelCount < 1) return 1;
    return (channelCount + splitMode - 1) / splitMode;
}

void LayoutPanes(int channelCount, int splitMode, int page, int width, int height, PaneRect* rects, bool* visible) {
    if (splitMode < 1 || channelCount < 1) return;
    const int pages = (channelCount + splitMode - 1) / splitMode;
    const int d = SplitGridSide(splitMode);
    const int cellW = width / d, extraW = width % d;
    const int cellH = height / d, extraH = height % d;
    int i = 0;
    for (int p = 0; p < pages; ++p) {
        for (int k = 0; k < splitMode && i < channelCount; ++k, ++i) {
            const int column = k % d, row = k / d;
            PaneRect r;
            // Each earlier column that got an extra pixel shifts this one: width 10 with side 3
            // gives 0-4, 4-7 and 7-10.
            r.left = column * cellW + std::min(column, extraW);
            r.right = r.left + cellW + (column < extraW ? 1 : 0);
            r.top = row * cellH + std::min(row, extraH);
            r.bottom = r.top + cellH + (row < extraH ? 1 : 0);
            rects[i] = r;
            visible[i] = (p == page);
        }
    }
}

}  // namespace kestrel
