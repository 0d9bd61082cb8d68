/*
 * Keeps three process-wide handlers, for messages, questions and notices, behind one mutex. The
 * functions that show or ask copy their handler under the lock and call the copy after releasing
 * it, so a handler may itself show a message or replace a handler without deadlock. With no
 * handler set, a notice falls back to ShowMessage, a message to stderr, and a question is answered
 * No.
 */
#include "base/message.h"

#include <cstdio>
#include <mutex>

namespace kestrel {

namespace {
std::mutex& HandlerLock() {
    // A function-local static is built on first use, so static initialisers elsewhere may already
    // call in here.
    static std::mutex m;
    return m;
}
MessageHandler& Handler() {
    static MessageHandler h;
    return h;
}
QuestionHandler& Question() {
    static QuestionHandler h;
    return h;
}
NoticeHandler& Notice() {
    static NoticeHandler h;
    return h;
}
}  // namespace

MessageHandler SetMessageHandler(MessageHandler handler) {
    std::lock_guard lock(HandlerLock());
    MessageHandler previous = std::move(Handler());
    Handler() = std::move(handler);
    return previous;
}

void ShowMessage(const std::string& text) {
    MessageHandler h;
    {
        std::lock_guard lock(HandlerLock());
        h = Handler();
    }
    if (h) h(text);
    else std::fprintf(stderr, "%s\n", text.c_str());
}

QuestionHandler SetQuestionHandler(QuestionHandler handler) {
    std::lock_guard lock(HandlerLock());
    QuestionHandler previous = std::move(Question());
    Question() = std::move(handler);
    return previous;
}

bool AskQuestion(const std::string& text) {
    QuestionHandler h;
    {
        std::lock_guard lock(HandlerLock());
        h = Question();
    }
    return h ? h(text) : false;
}

NoticeHandler SetNoticeHandler(NoticeHandler handler) {
    std::lock_guard lock(HandlerLock());
    NoticeHandler previous = std::move(Notice());
    Notice() = std::move(handler);
    return previous;
}

void ShowNotice(const std::string& text) {
    NoticeHandler h;
    {
        std::lock_guard lock(HandlerLock());
        h = Notice();
    }
    if (h) h(text);
    else ShowMessage(text);
}

}  // namespace kestrel
