/*
 * Runs six checks for the system check window and shows each check's name beside its result.
 * load() finds the table and OK button in the loaded layout and wires both the button and the
 * dialog's rejection to btn_close(). awakeFromNib() then runs the checks in row order, stores
 * their texts in checkResults_, and stops once a check reports RESULT_KEY_BUSY. Row 0 reads the
 * system name and version from os-release files, and rows 1 to 5 ask the shared ZORVVOKTFactory
 * about the key and its driver. run() shows a busy message instead of the window when the key was
 * busy.
 */
#include "keytool/app/systemcheck.h"

#include <QFile>
#include <QHeaderView>
#include <QSysInfo>
#include <QTextStream>

#include "keytool/app/dialoghelper.h"
#include "keytool/app/factory.h"
#include "keytool/app/resources.h"
#include "keytool/common/keyaccess.h"
#include "keytool/common/stringtable.h"

using keytool::outlet;

namespace {

// String indices of each row's name.
constexpr int kRowNames[ZORVSystemCheck::kRows] = {14, 15, 16, 17, 18, 27};

// Strips one pair of matching quotes after trimming: `"My OS"` becomes My OS, while `"abc'` keeps
// both quotes because its ends differ. A lone quote character is left as it is.
QString unquote(QString value) {
    value = value.trimmed();
    if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
        value.back() == value.front()) {
        value = value.mid(1, value.size() - 2);
    }
    return value;
}

// A function-local static, so setOsReleaseFiles can replace the list before the first read and
// every later call sees the new list.
QStringList& osReleaseFiles() {
    static QStringList files = {QStringLiteral("/etc/os-release"), QStringLiteral("/usr/lib/os-release")};
    return files;
}

}  // namespace

ZORVSystemCheck::ZORVSystemCheck(const QRect& position) : position_(position) {}

void ZORVSystemCheck::setOsReleaseFiles(QStringList files) {
    osReleaseFiles() = std::move(files);
}

QString ZORVSystemCheck::systemVersionText() {
    // The os-release file plays the part of the system version property list. It is the machine's:
    // a private install root has no say in what system runs.
    QString name;
    QString version;
    // Only the first file that opens is read; the break skips the rest even when that file has no
    // NAME line.
    for (const QString& path : osReleaseFiles()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            continue;
        }
        QTextStream in(&file);
        while (!in.atEnd()) {
            QString line = in.readLine();
            // A later line with the same key overwrites an earlier one. The offsets 5 and 11 skip
            // "NAME=" and "VERSION_ID=".
            if (line.startsWith(QStringLiteral("NAME="))) {
                name = unquote(line.mid(5));
            } else if (line.startsWith(QStringLiteral("VERSION_ID="))) {
                version = unquote(line.mid(11));
            }
        }
        break;
    }
    // Without a NAME, both parts come from QSysInfo, so a VERSION_ID that was read without a NAME
    // is dropped.
    if (name.isEmpty()) {
        name = QSysInfo::productType();
        version = QSysInfo::productVersion();
    }
    return QStringLiteral("%1 %2").arg(name, version);
}

bool ZORVSystemCheck::load() {
    if (!loadWindow(QStringLiteral("ZORVSystemCheck"))) {
        return false;
    }
    table_ = outlet<QTableWidget>(window(), "table_showMsg");
    btn_ok_ = outlet<QPushButton>(window(), "btn_ok");
    // With either control missing the window is unusable, so load fails and run() shows nothing.
    if (table_ == nullptr || btn_ok_ == nullptr) {
        return false;
    }
    // The OK button and the dialog's rejection (Escape or the close box) both end the modal loop
    // through btn_close().
    QObject::connect(btn_ok_, &QPushButton::clicked, window(), [this] { btn_close(); });
    QObject::connect(window(), &QDialog::rejected, window(), [this] { btn_close(); });
    awakeFromNib();
    return true;
}

void ZORVSystemCheck::awakeFromNib() {
    window()->setWindowTitle(ZORVDialogHelper::stringAt(0));
    btn_ok_->setText(ZORVDialogHelper::stringAt(13));
    setupTableHeader();
    keytool::centreOver(window(), position_);
    table_->setStyleSheet(QStringLiteral("QTableWidget { background: white; }"));
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setColumnCount(2);
    table_->setRowCount(kRows);
    table_->setColumnWidth(0, kKeyColumnWidth);
    table_->horizontalHeader()->setStretchLastSection(true);
    // Each check behind a busy key would wait again and fail: the rest are not run.
    for (int row = 0; row < kRows && !keyBusy_; ++row) {
        checkResults_[row] = checkItem(row, true);
    }
    // A row whose check never ran gets an empty result cell, because checkResults_[row]
    // default-constructs an empty string.
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < 2; ++column) {
            auto item =
                std::make_unique<QTableWidgetItem>(column == 0 ? checkItem(row, false) : checkResults_[row]);
            item->setFlags(Qt::ItemIsEnabled);
            table_->setItem(row, column, item.release());
        }
    }
    // close_ ends the window when kDialogCloseNotice arrives; btn_close() cancels this observer.
    close_ = NoticeObserver(kDialogCloseNotice, [this] { btn_close(); });
}

void ZORVSystemCheck::setupTableHeader() {
    table_->setHorizontalHeaderLabels({ZORVDialogHelper::stringAt(11), ZORVDialogHelper::stringAt(12)});
    table_->horizontalHeader()->setSectionsClickable(false);
}

QString ZORVSystemCheck::checkItem(int row, bool result) {
    if (row < 0 || row >= kRows) {
        return QString();
    }
    if (!result) {
        return ZORVDialogHelper::stringAt(kRowNames[row]);
    }
    ZORVVOKTFactory& factory = ZORVVOKTFactory::sharedZORVVOKTFactory();
    // The row's text for the check's code: passed or failed, or busy (no result).
    auto outcome = [this](int r, bool passed, int passedText, int failedText) {
        // Setting keyBusy_ here is what stops the loop in awakeFromNib after this row.
        if (r == RESULT_KEY_BUSY) {
            keyBusy_ = true;
            return ZORVDialogHelper::stringAt(ZORVVOKTLangeUse::kKeyBusy);
        }
        return ZORVDialogHelper::stringAt(passed ? passedText : failedText);
    };
    switch (row) {
        case 0:
            return systemVersionText();
        case 1: {
            int r = factory.refreshKeyHandle();
            // A refresh result of 0 or 1 counts as passed; anything else counts as failed.
            return outcome(r, r == 0 || r == 1, 20, 19);
        }
        case 2: {
            int r = factory.ZORVCheckKeyState();
            return outcome(r, r == 0, 22, 21);
        }
        case 3: {
            int r = factory.ZORVCheckKeyLock();
            return outcome(r, r == 0, 26, 25);
        }
        case 4: {
            std::string serial;
            int r = factory.ZORVGetKeySN(serial);
            // The serial row passes only when the call succeeds and the serial is non-empty. It
            // shares result strings 26 and 25 with row 3.
            return outcome(r, r == 0 && !serial.empty(), 26, 25);
        }
        // Only row 5 reaches this case, because rows outside 0 to 5 have already returned above.
        default: {
            int r = factory.ZORVCheckDriver();
            return outcome(r, r == 0, 26, 28);
        }
    }
}

void ZORVSystemCheck::run(const QRect& position) {
    ZORVSystemCheck check(position);
    if (!check.load()) {
        return;
    }
    // A busy key leaves the later rows unchecked, so only the busy message is shown.
    if (check.keyBusy()) {
        ZORVDialogHelper::showKeyBusy(position);
        return;
    }
    check.runModal();
}

QString ZORVSystemCheck::checkResult(int row) const {
    auto it = checkResults_.find(row);
    // A row whose check never ran gives an empty string.
    return it == checkResults_.end() ? QString() : it->second;
}

void ZORVSystemCheck::btn_close() {
    endModal(0);
    close_.cancel();
}
