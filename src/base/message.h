// The user-visible message path. The system shows failures as fixed texts;
// the desktop player routes them to message boxes, the command line to stderr.
#pragma once

#include <functional>
#include <string>

namespace kestrel {

using MessageHandler = std::function<void(const std::string& text)>;

// Replaces the process-wide handler; returns the previous one.
MessageHandler SetMessageHandler(MessageHandler handler);
// Shows one message through the current handler (stderr when none is set).
void ShowMessage(const std::string& text);

}  // namespace kestrel
