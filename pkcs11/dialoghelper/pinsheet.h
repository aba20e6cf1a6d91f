// The PIN sheet: one secure PIN field, a prompt, OK and Cancel. OK is enabled only while the
// field holds at least 8 characters.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <cstdint>
#include <memory>

#include "foundation/bytearray.h"
#include "keytool/common/safeinput.h"

class VOKTPinSheet : public QObject, public VOKTSafeInputDelegate {
    Q_OBJECT
  public:
    static constexpr std::int32_t kFieldTag = PIN_FIELD_SHEET;

    // Loads the layout "PinSheet" from `layoutDir`; check window() for success.
    explicit VOKTPinSheet(const QString& layoutDir);
    // The PIN's bytes are wiped with the sheet.
    ~VOKTPinSheet() override;

    // The loaded window, or null when the layout or one of its outlets is missing.
    QDialog* window() const { return window_.get(); }

    // Runs the sheet modally until OK or Cancel (or abort()).
    void runModal();
    // Ends the sheet without an answer (state stays -1).
    void abort();

    // -1 while open, 1 after OK with a PIN, 0 after Cancel.
    std::int32_t state() const { return state_; }
    const ByteArray& pin() const { return pin_; }

    void pinInputTag(std::int32_t tag, bool hasText) override;

    VOKTSafeInput* userPin() const { return userPin_; }
    QPushButton* okButton() const { return m_btn_ok; }
    QPushButton* cancelButton() const { return m_btn_cancel; }

  public slots:
    void btnOK();
    void btnCancel();
    void resetInput(std::int32_t ignored);

  private:
    void awakeFromNib();
    void end(std::int32_t state);

    std::unique_ptr<QDialog> window_;
    QPointer<VOKTSafeInput> userPin_;
    ByteArray pin_;
    bool valid_ = false;
    std::int32_t state_ = -1;
    QPointer<QLabel> m_tip;
    QPointer<QPushButton> m_btn_ok;
    QPointer<QPushButton> m_btn_cancel;
};
