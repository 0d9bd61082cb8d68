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
#include <QEvent>
#include <QPointer>
#include <deque>
#include <functional>
#include <string>
#include <vector>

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

// Records every modal window that is shown (its class and title) and, so that
// a step which should not have opened one cannot hang the test, dismisses any
// that is still up two polls (at least 50 ms) after it was first seen.
class ModalWatch : public QObject {
public:
    ModalWatch() {
        qApp->installEventFilter(this);
        timer_.setInterval(50);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }
    ~ModalWatch() override { qApp->removeEventFilter(this); }
    // "QFileDialog Save As", ... in the order they were shown.
    const std::vector<std::string>& Shown() const { return shown_; }
    int Dismissed() const { return dismissed_; }

private:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto* w = static_cast<QWidget*>(watched);
            if (w->isWindow() && (w->isModal() || w->testAttribute(Qt::WA_ShowModal)))
                shown_.push_back(std::string(w->metaObject()->className()) + " " + w->windowTitle().toStdString());
        }
        return QObject::eventFilter(watched, event);
    }
    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal == seen_.data() && modal->isVisible()) {
            ++dismissed_;
            if (auto* d = qobject_cast<QDialog*>(modal)) d->reject();
            else modal->close();
            modal = nullptr;
        }
        seen_ = modal;
    }
    QTimer timer_;
    QPointer<QWidget> seen_;
    std::vector<std::string> shown_;
    int dismissed_ = 0;
};

}  // namespace kestrel::test
