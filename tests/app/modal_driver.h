// Drives the modal dialogs a command opens: each step waits (polling the
// event loop) until a dialog of its type is the active modal one, then acts on
// it once. Steps run in the order they were given; an action may open a
// dialog of its own, which the following steps then drive.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>
#include <deque>
#include <functional>
#include <string>

namespace kestrel::test {

class ModalDriver {
public:
    ModalDriver() {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }
    template <class T>
    ModalDriver& Then(std::function<void(T&)> act) {
        steps_.push_back({[](QWidget* w) { return qobject_cast<T*>(w) != nullptr; },
                          [act](QWidget* w) { act(*qobject_cast<T*>(w)); }});
        return *this;
    }
    // A file dialog answered as a user types a whole path into the name field and presses Enter.
    ModalDriver& ThenFileName(const std::string& path) {
        return Then<QFileDialog>([path](QFileDialog& f) {
            auto* name = f.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            name->setText(QString::fromStdString(path));
            QTest::keyClick(name, Qt::Key_Return);
        });
    }
    bool Done() const { return steps_.empty() && running_ == 0; }
    int StepsTaken() const { return taken_; }

private:
    struct Step {
        std::function<bool(QWidget*)> matches;
        std::function<void(QWidget*)> act;
    };
    void Poll() {
        if (steps_.empty()) return;
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || !steps_.front().matches(modal)) return;
        Step step = std::move(steps_.front());
        steps_.pop_front();
        ++taken_;
        ++running_;
        // Out of the polling timer's slot: Qt does not fire a timer again while its
        // slot runs, and the action's own dialog needs the polling inside its loop.
        QTimer::singleShot(0, modal, [this, modal, act = std::move(step.act)] {
            act(modal);
            --running_;
        });
    }

    QTimer timer_;
    std::deque<Step> steps_;
    int taken_ = 0;
    int running_ = 0;
};

}  // namespace kestrel::test
