// "Go to Time": a small dialog taking a time in the forms the command line's
// --start takes (a date and time, a time of the first day, or "+" and a length
// after the start), checked against the recording before it closes.
#pragma once

#include <QDialog>
#include <cstdint>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrel::app {

class GoToTimeDialog : public QDialog {
    Q_OBJECT
public:
    // earliest and latest: the recording's first and last time on its clock;
    // current: what the field starts with.
    GoToTimeDialog(std::int64_t earliest, std::int64_t latest, std::int64_t current, QWidget* owner);

    // After "Go": the time asked for, within the recording.
    std::int64_t Chosen() const { return chosen_; }
    QLineEdit* TimeEdit() const { return edit_; }
    // What is wrong with the text typed (empty: nothing).
    QLabel* ProblemLabel() const { return problem_; }
    QPushButton* GoButton() const { return go_; }

public slots:
    void accept() override;

private:
    std::int64_t earliest_;
    std::int64_t latest_;
    std::int64_t chosen_ = 0;
    QLineEdit* edit_ = nullptr;
    QLabel* problem_ = nullptr;
    QPushButton* go_ = nullptr;
};

}  // namespace kestrel::app
