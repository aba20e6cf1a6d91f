// The app's message window: a title, a text and OK, run modally. Closes on OK and on either close
// notice.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QRect>

#include "keytool/app/modalwindow.h"
#include "keytool/app/notices.h"

class VOKTMessageBox : public ModalWindow {
  public:
    // centerOnScreen NO: centred over `position`. wordCenter: the text centred, else left-aligned.
    VOKTMessageBox(bool centerOnScreen, const QRect& position, QString title, QString tip, bool wordCenter);

    // For a message about another program's key window (set before load()): the box goes clear of
    // where those windows stand and is kept above them, instead of centred behind them.
    void keepClearOfKeyWindows() { clearOfKeyWindows_ = true; }
    // Loads "VOKT_MessageBox" and sets it up; false when the layout is missing.
    bool load();
    void setOK();

    QPushButton* btn_ok() const { return btn_ok_; }
    QLabel* m_tipInfo() const { return m_tipInfo_; }

  private:
    void awakeFromNib();

    QRect position_;
    QString tipStr_;
    bool bCenter_;
    bool bWordCenter_;
    bool clearOfKeyWindows_ = false;
    QString titleStr_;
    QPushButton* btn_ok_ = nullptr;
    QLabel* m_tipInfo_ = nullptr;
    NoticeObserver close_;
    NoticeObserver close2_;
};
