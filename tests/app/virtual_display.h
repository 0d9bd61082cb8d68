// A virtual X server for the tests that run kestrel-player as a program.
#pragma once

#include <sys/types.h>

#include <string>

namespace kestrel::test {

bool HaveTool(const char* name);

// An Xvfb on a display number it picks itself (-displayfd), so tests running
// side by side never share one; stopped with the object.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    // ":N", or empty when no server could be started.
    const std::string& Name() const { return name_; }

private:
    void Stop();
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace kestrel::test
