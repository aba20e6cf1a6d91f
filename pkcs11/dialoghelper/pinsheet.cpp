/*
 * Builds the PIN dialog from a loaded layout and runs it as the secure field's delegate. The
 * constructor keeps the dialog only when all four named widgets are found, then awakeFromNib sets
 * the texts, registers the sheet through the static setPinDelegate, wires the buttons and sets
 * state_ to -1. pinInputTag turns OK on or off as the field gains or loses text. btnOK, btnCancel
 * and abort all end the dialog after dropping the delegate and clearing the field; only btnOK
 * leaves bytes in pin_.
 */
#include "pkcs11/dialoghelper/pinsheet.h"

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "keytool/common/layoutloader.h"
#include "keytool/common/windowfit.h"

namespace {
const char* const kTitle = "澄川银行安钥盾";
const char* const kPrompt = "请输入安钥盾密码：";
const char* const kOk = "确   定";
const char* const kCancel = "取   消";
}  // namespace

VOKTPinSheet::VOKTPinSheet(const QString& layoutDir) {
    std::unique_ptr<QWidget> loaded = loadVOKTLayout(layoutDir, QStringLiteral("PinSheet"));
    auto* dialog = qobject_cast<QDialog*>(loaded.get());
    if (dialog == nullptr) {
        return;
    }
    userPin_ = dialog->findChild<VOKTSafeInput*>(QStringLiteral("userPin"));
    m_tip = dialog->findChild<QLabel*>(QStringLiteral("m_tip"));
    m_btn_ok = dialog->findChild<QPushButton*>(QStringLiteral("m_btn_ok"));
    m_btn_cancel = dialog->findChild<QPushButton*>(QStringLiteral("m_btn_cancel"));
    // If any widget is missing, `loaded` still owns the dialog and deletes it here, and window_
    // stays null so window() reports the failure.
    if (!userPin_ || !m_tip || !m_btn_ok || !m_btn_cancel) {
        return;
    }
    // Ownership is released before window_ takes the pointer, so only one owner ever deletes the
    // dialog.
    loaded.release();
    windowfit::arrangeButtons(m_btn_ok, m_btn_cancel);
    window_.reset(dialog);
    awakeFromNib();
}

VOKTPinSheet::~VOKTPinSheet() {
    // The delegate is cleared only while it still points at this sheet, so a later sheet's
    // registration is left in place.
    if (VOKTSafeInput::pinDelegate() == this) {
        VOKTSafeInput::setPinDelegate(nullptr);
    }
    pin_.clear();  // wipes
}

void VOKTPinSheet::awakeFromNib() {
    window_->setWindowTitle(QString::fromUtf8(kTitle));
    m_tip->setText(QString::fromUtf8(kPrompt));
    m_btn_ok->setText(QString::fromUtf8(kOk));
    m_btn_cancel->setText(QString::fromUtf8(kCancel));
    userPin_->setInputTag(kFieldTag);
    VOKTSafeInput::setPinDelegate(this);
    m_btn_ok->setEnabled(false);
    m_btn_ok->setDefault(true);
    valid_ = false;
    connect(m_btn_ok, &QPushButton::clicked, this, &VOKTPinSheet::btnOK);
    connect(m_btn_cancel, &QPushButton::clicked, this, &VOKTPinSheet::btnCancel);
    // Escape and the window's close control cancel, as the Cancel button does.
    connect(window_.get(), &QDialog::rejected, this, [this] {
        // end() sets state_ before it calls done(), so the rejected signal that end(0) raises
        // finds state_ at 0 and does not cancel a second time.
        if (state_ == -1) {
            btnCancel();
        }
    });
    window_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window_->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window_->move(area.center() - window_->rect().center());
    }
    // runModal and abort act only while state_ is -1, so this marks the sheet as ready to run.
    state_ = -1;
}

void VOKTPinSheet::pinInputTag(std::int32_t tag, bool hasText) {
    if (tag == kFieldTag) {
        valid_ = hasText;
    }
    // This re-applies valid_ for any tag, so a call from another field leaves OK as it was.
    m_btn_ok->setEnabled(valid_);
}

void VOKTPinSheet::btnOK() {
    ByteArray scratch;  // wipes itself
    if (!userPin_->getPin(scratch)) {
        return;  // the sheet stays open as it was
    }
    // scratch wipes itself, so pin_ is the only copy that outlives this call.
    pin_.append(scratch);
    scratch.clear();
    end(1);
}

void VOKTPinSheet::btnCancel() {
    end(0);
}

void VOKTPinSheet::resetInput(std::int32_t) {
    m_btn_ok->setEnabled(false);
    userPin_->setFocus();
    userPin_->clearPin();
    valid_ = false;
}

void VOKTPinSheet::runModal() {
    if (!window_ || state_ != -1) {
        return;
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    userPin_->setFocus();
    window_->exec();
}

void VOKTPinSheet::abort() {
    if (window_ && state_ == -1) {
        VOKTSafeInput::setPinDelegate(nullptr);
        userPin_->clearPin();
        // QDialog::Rejected is 0, so this passes 2: exec() returns a code that is neither Accepted
        // nor Rejected, and state_ stays -1.
        window_->done(QDialog::Rejected + 2);  // neither answer
    }
}

void VOKTPinSheet::end(std::int32_t state) {
    // The delegate is dropped first, so clearing the field cannot call pinInputTag on a sheet that
    // is ending.
    VOKTSafeInput::setPinDelegate(nullptr);
    state_ = state;
    userPin_->clearPin();
    // done() makes exec() in runModal return; state 1 maps to Accepted and any other state to
    // Rejected.
    window_->done(state == 1 ? QDialog::Accepted : QDialog::Rejected);
    window_->hide();
}
