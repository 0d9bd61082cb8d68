// The Disk Select dialog over injected drive lists: the lines, the choice of
// a line, and the sentence that explains a short or empty list.
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <cerrno>
#include <gtest/gtest.h>

#include "app/disk_select_dialog.h"
#include "app/qt_environment.h"

namespace kestrel::app {
namespace {

// Feeds hand-made DiskScan values to the dialog and to DiskListNote, so the results don't depend
// on the machine's real drives. Drive() fills an entry for a drive that opened, while unopened
// entries carry a path and an errno. The dialog turns the first kind into list lines and the
// second into the note, using the group lookup passed to its constructor. ChosenPath() then maps
// the current line back to a device path, both before and after the dialog closes.
DiskEntry Drive(int number, const std::string& media, std::uint64_t size) {
    DiskEntry d;
    d.number = number;
    d.name = "sd" + std::string(1, char('a' + number));
    d.devicePath = "/dev/" + d.name;
    d.media = media;
    d.size = size;
    d.line = FormatDiskLine(number, media, size);
    return d;
}

// Answers with an empty group name for any path, for tests where no drive was refused and the
// owner's group plays no part.
std::string NoGroup(const std::string&) { return {}; }

// Relies on the dialog having a QDialogButtonBox, since findChild() gives null otherwise. A
// standard button that the box lacks also comes back as null.
QPushButton* ButtonOf(DiskSelectDialog& dialog, QDialogButtonBox::StandardButton which) {
    return dialog.findChild<QDialogButtonBox*>()->button(which);
}

TEST(DiskSelect, ListsTheDrivesAndOpensTheChosenLinesDrive) {
    DiskScan scan;
    // Number 2 is left out so that row and drive number differ: row 2 holds DISK3. Sizes are shown
    // in whole units of 1048576 bytes, so 8225280000 gives 7844.2 and reads 7844 MB.
    scan.disks = {Drive(0, "Fixed", 8225280000ull), Drive(1, "Removable", 100ull << 20), Drive(3, "Unknown", 2 << 20)};
    DiskSelectDialog dialog(scan, nullptr, NoGroup);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Disk Select"));
    ASSERT_EQ(dialog.List()->count(), 3);
    EXPECT_EQ(dialog.List()->item(0)->text(), QStringLiteral("DISK0  Fixed            7844 MB"));
    EXPECT_EQ(dialog.List()->item(2)->text(), QStringLiteral("DISK3  Unknown             2 MB"));
    // isVisibleTo() is used because the dialog isn't shown yet, when isVisible() would be false
    // for the note whatever its state.
    EXPECT_FALSE(dialog.Note()->isVisibleTo(&dialog)) << "every drive opened: nothing to explain";
    // OK without a choice takes the first line.
    EXPECT_EQ(dialog.ChosenPath(), "/dev/sda");
    // Row 2 is drive number 3, and 'a' + 3 makes its path /dev/sdd. Using the row as the number
    // would give /dev/sdc.
    dialog.List()->setCurrentRow(2);
    EXPECT_EQ(dialog.ChosenPath(), "/dev/sdd");
    dialog.show();
    QTest::mouseClick(ButtonOf(dialog, QDialogButtonBox::Ok), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.ChosenPath(), "/dev/sdd");
}

TEST(DiskSelect, EachLineSaysWhichDriveItIsByPathModelAndSerial) {
    DiskScan scan;
    // 2^40 bytes are 1048576 MB. The seven digits take up the padding, so MB stays in the same
    // column as for a four-digit size.
    scan.disks = {Drive(0, "Fixed", 1ull << 40), Drive(1, "Removable", 16ull << 30)};
    scan.disks[0].model = "QEMU HARDDISK";
    scan.disks[0].serial = "QM00001";
    DiskSelectDialog dialog(scan, nullptr, NoGroup);
    ASSERT_EQ(dialog.List()->count(), 2);
    EXPECT_EQ(dialog.List()->item(0)->text(), QStringLiteral("DISK0  Fixed         1048576 MB"));
    EXPECT_EQ(dialog.List()->item(0)->data(kDetailRole).toString().trimmed(),
              QStringLiteral("/dev/sda  QEMU HARDDISK  serial QM00001"));
    // This drive has neither model nor serial, so the detail must be the path alone, without an
    // empty "serial" label.
    EXPECT_EQ(dialog.List()->item(1)->data(kDetailRole).toString().trimmed(), QStringLiteral("/dev/sdb"));
    // Both lines of an item are drawn: the item is taller than one line of its font.
    const int row = dialog.List()->visualItemRect(dialog.List()->item(0)).height();
    EXPECT_GE(row, 2 * QFontMetrics(dialog.List()->font()).height()) << row;
    dialog.show();
    test::SaveShot(dialog, "disk_select");
}

TEST(DiskSelect, CancelRejects) {
    DiskScan scan;
    scan.disks = {Drive(0, "Fixed", 1 << 30)};
    DiskSelectDialog dialog(scan, nullptr, NoGroup);
    dialog.show();
    QTest::mouseClick(ButtonOf(dialog, QDialogButtonBox::Cancel), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST(DiskSelect, NoDrivesAtAllIsSaid) {
    // An empty scan has no refused drive to report either, which is what separates this sentence
    // from the one about read access.
    DiskSelectDialog dialog(DiskScan{}, nullptr, NoGroup);
    EXPECT_EQ(dialog.List()->count(), 0);
    EXPECT_TRUE(dialog.Note()->isVisibleTo(&dialog));
    EXPECT_EQ(dialog.Note()->text(), QStringLiteral("No drive was found."));
    EXPECT_EQ(dialog.ChosenPath(), "") << "OK with an empty list gives an empty path";
}

TEST(DiskSelect, DrivesWithoutReadAccessAreExplainedInOneSentence) {
    DiskScan scan;
    scan.unopened = {{0, "/dev/sda", EACCES}, {1, "/dev/sdb", EACCES}};
    // Both drives get the same group, which lets the note name one group for the two of them.
    DiskSelectDialog dialog(scan, nullptr, [](const std::string&) { return std::string("disk"); });
    EXPECT_EQ(dialog.List()->count(), 0);
    ASSERT_TRUE(dialog.Note()->isVisibleTo(&dialog));
    const std::string note = dialog.Note()->text().toStdString();
    EXPECT_EQ(note,
              "You have no read access to /dev/sda and /dev/sdb: ask to be added to the group \"disk\" that owns "
              "them (then log in again), or run the player as a user who may read them.");
    // One sentence: one full stop, at the end.
    EXPECT_EQ(std::count(note.begin(), note.end(), '.'), 1);
}

TEST(DiskListNotes, EachKindOfShortList) {
    // Only /dev/sdc belongs to root, so a case picks its group by the path it uses.
    const auto group = [](const std::string& p) { return p == "/dev/sdc" ? std::string("root") : std::string("disk"); };
    struct Case {
        std::vector<UnopenedDisk> unopened;
        // True adds one opened drive to the scan. With nothing unopened, this alone decides
        // between no note and "No drive was found."
        bool listed;
        std::string note;
    };
    // EPERM is worded like EACCES, while another errno such as ENOMEDIUM gives the system's error
    // text. The group is suggested only when it helps with all refused drives: root is not
    // offered, and sda (disk) together with sdc (root) falls back to asking for read permission.
    const Case cases[] = {
        {{}, true, ""},
        {{}, false, "No drive was found."},
        {{{2, "/dev/sdc", EACCES}}, true,
         "You have no read access to /dev/sdc: ask for read permission on it, or run the player as a user who may "
         "read it."},
        {{{0, "/dev/sda", EPERM}}, false,
         "You have no read access to /dev/sda: ask to be added to the group \"disk\" that owns it (then log in "
         "again), or run the player as a user who may read it."},
        {{{0, "/dev/sda", EACCES}, {2, "/dev/sdc", EACCES}}, false,
         "You have no read access to /dev/sda and /dev/sdc: ask for read permission on them, or run the player as "
         "a user who may read them."},
        {{{4, "/dev/sde", ENOMEDIUM}}, true, "/dev/sde could not be opened (No medium found)."},
    };
    for (const Case& c : cases) {
        DiskScan scan;
        scan.unopened = c.unopened;
        // The opened drive is number 0, which doesn't clash with the unopened numbers 2 and 4 of
        // the listed cases.
        if (c.listed) scan.disks = {Drive(0, "Fixed", 1 << 30)};
        EXPECT_EQ(DiskListNote(scan, group), c.note);
    }
}

}  // namespace
}  // namespace kestrel::app
