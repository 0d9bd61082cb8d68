/*
 * Settles which format index a recording is read with: a given index always wins, then a detected
 * one, then the build's own. Detection runs in every case, because its fits also supply the reason
 * shown in the warnings.
 */
#include "cli/format_choice.h"

#include <cstdio>

#include "base/types.h"
#include "recording/format_detection.h"

namespace kestrel::cli {

FormatChoice ChooseFormatIndex(const char* command, const std::string& path, bool isDisk,
                               std::optional<std::int64_t> given) {
    const FormatDetection d = DetectVideoFormat(path, isDisk);
    FormatChoice choice;
    if (given) {
        choice.index = static_cast<int>(*given);
        // The given index is used directly as a subscript, so callers must pass one that lies
        // within d.fits.
        const FormatFit& fit = d.fits[static_cast<std::size_t>(choice.index)];
        // A misfit alone is not enough for a warning: another index must fit, and it must read
        // differently from the given one.
        if (!fit.fits && d.index >= 0 && !SameReading(d.index, choice.index)) {
            std::fprintf(stderr, "kestrel: %s: --format-index %d does not fit %s: %s; it fits format index %d\n",
                         command, choice.index, path.c_str(), fit.misfit.c_str(), d.index);
        }
        return choice;
    }
    choice.detected = true;
    if (d.index >= 0) {
        choice.index = d.index;
        return choice;
    }
    choice.index = kBuildVideoFormat;
    choice.fitsNone = true;
    // A file without a single valid block is no recording at all; that is told where it is read.
    if (d.anyValidBlock) {
        std::fprintf(stderr, "kestrel: %s: %s fits no format index (under %d: %s); reading it as format index %d\n",
                     command, path.c_str(), kBuildVideoFormat, d.fits[kBuildVideoFormat].misfit.c_str(),
                     kBuildVideoFormat);
    }
    return choice;
}

}  // namespace kestrel::cli
