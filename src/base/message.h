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

// Yes/No questions ("Internet low speed?", "... Do you want the folder to be
// created?"): the desktop player asks with a message box, tests answer.
using QuestionHandler = std::function<bool(const std::string& text)>;
QuestionHandler SetQuestionHandler(QuestionHandler handler);
// True for Yes; without a handler the answer is No.
bool AskQuestion(const std::string& text);

// Notices of work done ("The clip ... was written to ..."): the desktop player
// shows them as information boxes; without a notice handler they go the way
// of ShowMessage (so tests and the command line see them as messages).
using NoticeHandler = std::function<void(const std::string& text)>;
NoticeHandler SetNoticeHandler(NoticeHandler handler);
void ShowNotice(const std::string& text);

}  // namespace kestrel
