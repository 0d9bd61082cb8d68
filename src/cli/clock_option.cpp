/*
 * Checks --clock-offset and turns it into the correction to apply. ResolveClockCorrection
 * dereferences the parse result unchecked, so CheckClockOffsetOption has to accept the same
 * arguments first. A given offset is saved for the recording; without the option the saved one is
 * loaded.
 */
#include "cli/clock_option.h"

#include "recording/clock_correction.h"
#include "recording/time_text.h"

namespace kestrel::cli {

namespace {
std::optional<std::int64_t> Parse(const std::string& text, std::string* error) {
    if (text == "none") return 0;
    return ParseClockOffset(text, error);
}
}  // namespace

bool CheckClockOffsetOption(const Args& args, std::string* error) {
    const auto v = args.value("clock-offset");
    if (!v) return true;
    std::string why;
    if (Parse(*v, &why)) return true;
    *error = "--clock-offset: " + why + " (or none)";
    return false;
}

bool ResolveClockCorrection(const Args& args, const std::string& path, std::optional<std::int64_t>* correction,
                            std::string* error) {
    correction->reset();
    if (const auto v = args.value("clock-offset")) {
        const std::int64_t offset = *Parse(*v, nullptr);
        if (!SaveClockCorrection(path, offset, error)) return false;
        // Zero, which "none" parses to, is passed on for saving but leaves the result empty.
        if (offset != 0) *correction = offset;
        return true;
    }
    *correction = LoadClockCorrection(path);
    return true;
}

}  // namespace kestrel::cli
