// Certificate windows. ZORVGMCertViewer shows an SM2 certificate's holder, issuer, start and end
// dates. RsaCertificatePanel stands in for the system certificate panel for RSA certificates: the
// fields of certfields.h, section by section, each value whole (long ones wrapped onto lines).
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QRect>
#include <QTreeWidget>
#include <vector>

#include "foundation/bytearray.h"
#include "keytool/app/certfields.h"
#include "keytool/app/modalwindow.h"
#include "keytool/app/notices.h"

class ZORVGMCertViewer : public ModalWindow {
  public:
    ZORVGMCertViewer(const QRect& position,
                     QString certFrom,
                     QString certTo,
                     QString startTime,
                     QString endTime);

    // Loads "ViewGMCert" and fills it.
    bool load();
    void btn_close();

    QPushButton* m_btnClose() const { return m_btnClose_; }
    QLabel* caption(int row) const;  // 0 holder, 1 issuer, 2 start, 3 end
    QLabel* value(int row) const;

  private:
    void awakeFromNib();
    void windowDidLoad();

    QString certFrom_;
    QString certTo_;
    QString startTime_;
    QString endTime_;
    QRect position_;
    QPushButton* m_btnClose_ = nullptr;
    QLabel* captions_[4] = {};
    QLabel* values_[4] = {};
    NoticeObserver close_;
};

class RsaCertificatePanel : public ModalWindow {
  public:
    RsaCertificatePanel(const QRect& position, std::vector<CertificateField> fields);

    // Loads "certDetail" and fills it.
    bool load();
    void close();

    QTreeWidget* certFields() const { return certFields_; }

  private:
    // Sizes the window to show every value whole (long ones wrapped) as far as the screen allows.
    void fitToFields();
    QRect availableArea() const;
    void keepOnScreen();

    QRect position_;
    std::vector<CertificateField> fields_;
    QTreeWidget* certFields_ = nullptr;
    QPushButton* btn_ok_ = nullptr;
    NoticeObserver close_;
};
