// The PIN-change window: the current PIN, the new PIN and the new PIN again, checked locally.
// Modal result 1 hands the accepted old and new PIN to the caller; 0 is Cancel or the close notice.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QRect>

#include "foundation/bytearray.h"
#include "keytool/app/modalwindow.h"
#include "keytool/app/notices.h"
#include "keytool/common/safeinput.h"

class passWordChange : public ModalWindow, public VOKTSafeInputDelegate {
  public:
    explicit passWordChange(const QRect& position);
    ~passWordChange() override;

    // Loads "passWordChange" and sets it up; false when the layout is missing or incomplete.
    bool load();

    void pinInputTag(std::int32_t tag, bool hasText) override;
    void resetInputs();
    // The local rules; a broken rule empties the fields and shows its message over this window.
    bool checkPin(const ByteArray& oldPin, const ByteArray& newPin, const ByteArray& confirmPin);
    void btnOK();
    void btnCancel();

    // The accepted entries, set only when OK succeeds.
    const ByteArray& oldPinText() const { return oldPinText_; }
    const ByteArray& newPinText() const { return newPinText_; }
    const ByteArray& confirmPinText() const { return confirmPinText_; }

    QPushButton* btn_OK() const { return btn_OK_; }
    QPushButton* btn_Cancel() const { return btn_Cancel_; }
    VOKTSafeInput* oldPin() const { return oldPin_; }
    VOKTSafeInput* presentPin() const { return presentPin_; }
    VOKTSafeInput* confirmPin() const { return confirmPin_; }

  private:
    void awakeFromNib();
    void releaseDelegate();

    QRect position_;
    bool oldPinEntered_ = false;
    bool newPinEntered_ = false;
    bool confirmEntered_ = false;
    QPushButton* btn_OK_ = nullptr;
    QPushButton* btn_Cancel_ = nullptr;
    VOKTSafeInput* confirmPin_ = nullptr;
    VOKTSafeInput* oldPin_ = nullptr;
    VOKTSafeInput* presentPin_ = nullptr;
    ByteArray confirmPinText_;
    ByteArray newPinText_;
    ByteArray oldPinText_;
    QLabel* lable_title_ = nullptr;
    QLabel* lable_oldPin_Tip_ = nullptr;
    QLabel* lable_newPin_Tip_ = nullptr;
    QLabel* lable_conformPin_Tip_ = nullptr;
    NoticeObserver close_;
};
