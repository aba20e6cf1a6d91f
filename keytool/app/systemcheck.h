// The system check window: six rows of a check and its result, all run once while the window
// loads. The key checks go through the operation factory.
#pragma once

#include <QPushButton>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTableWidget>
#include <map>

#include "keytool/app/modalwindow.h"
#include "keytool/app/notices.h"

class ZORVSystemCheck : public ModalWindow {
  public:
    static constexpr int kRows = 6;
    static constexpr int kKeyColumnWidth = 180;

    explicit ZORVSystemCheck(const QRect& position);

    // Loads "ZORVSystemCheck", runs the six checks and fills the table. The checks stop at the
    // first that finds the key busy (another program holds it): keyBusy() then.
    bool load();
    // The main window's system check: the window run modally, or, when the key is busy, the
    // message that says so instead of results that would call a working key failed.
    static void run(const QRect& position);

    // result false: the row's name; true: runs the row's check and gives its result text. Rows
    // outside 0 to 5 give "".
    QString checkItem(int row, bool result);
    void btn_close();

    QTableWidget* table_showMsg() const { return table_; }
    QPushButton* btn_ok() const { return btn_ok_; }
    QString checkResult(int row) const;
    bool keyBusy() const { return keyBusy_; }

    // "<name> <version>" of the running system: NAME and VERSION_ID of the first os-release file
    // that can be read.
    static QString systemVersionText();
    // The files it reads: the machine's /etc/os-release, then /usr/lib/os-release, whatever the
    // install root (tests give fixtures).
    static void setOsReleaseFiles(QStringList files);

  private:
    void awakeFromNib();
    void setupTableHeader();

    QRect position_;
    std::map<int, QString> checkResults_;
    QTableWidget* table_ = nullptr;
    QPushButton* btn_ok_ = nullptr;
    NoticeObserver close_;
    bool keyBusy_ = false;
};
