// "Disk Select": the raw drives a recording can be read from, one line each,
// with a sentence under the list when drives could not be opened (or none
// were found), so a short or empty list never goes unexplained.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "recording/disk_list.h"

class QLabel;
class QListWidget;

namespace kestrel::app {

// The group that owns a device node ("" when unknown).
using GroupOfPath = std::function<std::string(const std::string& path)>;
std::string GroupOwningPath(const std::string& path);

// The sentence under the list: why drives are missing, or that none was found;
// "" when every drive opened.
std::string DiskListNote(const DiskScan& scan, const GroupOfPath& groupOf = GroupOwningPath);

// The item data role that holds a line's second line (device path, model, serial).
inline constexpr int kDetailRole = Qt::UserRole + 1;

class DiskSelectDialog : public QDialog {
    Q_OBJECT
public:
    explicit DiskSelectDialog(DiskScan scan, QWidget* parent = nullptr, const GroupOfPath& groupOf = GroupOwningPath);

    // The chosen line's device path; "" when no drive is listed.
    std::string ChosenPath() const;
    int ChosenIndex() const { return index_; }
    QListWidget* List() const { return list_; }
    QLabel* Note() const { return note_; }

private:
    DiskScan scan_;
    int index_ = 0;
    QListWidget* list_ = nullptr;
    QLabel* note_ = nullptr;
};

}  // namespace kestrel::app
