// libFuzzer target for the settings file reader: any bytes as the file's text.
// A parse either fails with the line it stopped at, or gives sections and
// values that hold no line feed or NUL (which could not have come from one line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kestrel::app::IniSections sections;
    std::string error;
    if (!kestrel::app::ParseIni(text, sections, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    const auto clean = [](const std::string& s) {
        return s.find_first_of(std::string("\n\0", 2)) == std::string::npos;
    };
    for (const auto& [section, values] : sections) {
        if (!clean(section)) std::abort();
        for (const auto& [name, value] : values) {
            if (!clean(name) || !clean(value)) std::abort();
        }
    }
    return 0;
}
