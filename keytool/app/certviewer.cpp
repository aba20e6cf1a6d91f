#include "keytool/app/certviewer.h"

#include <QFont>
#include <QHeaderView>
#include <memory>

#include "keytool/app/dialoghelper.h"
#include "keytool/app/resources.h"

using keytool::outlet;

ZORVGMCertViewer::ZORVGMCertViewer(const QRect& position,
                                   QString certFrom,
                                   QString certTo,
                                   QString startTime,
                                   QString endTime)
    : certFrom_(std::move(certFrom)),
      certTo_(std::move(certTo)),
      startTime_(std::move(startTime)),
      endTime_(std::move(endTime)),
      position_(position) {}

bool ZORVGMCertViewer::load() {
    if (!loadWindow(QStringLiteral("ViewGMCert"))) {
        return false;
    }
    QDialog* w = window();
    static const char* const captionNames[4] = {"m_certFrom", "m_certTo", "m_startTime", "m_endTime"};
    static const char* const valueNames[4] = {"m_certFromText", "m_certToText", "m_startTimeText",
                                              "m_endTimeText"};
    for (int i = 0; i < 4; ++i) {
        captions_[i] = outlet<QLabel>(w, captionNames[i]);
        values_[i] = outlet<QLabel>(w, valueNames[i]);
        if (!captions_[i] || !values_[i]) {
            return false;
        }
    }
    m_btnClose_ = outlet<QPushButton>(w, "m_btnClose");
    if (m_btnClose_ == nullptr) {
        return false;
    }
    QObject::connect(m_btnClose_, &QPushButton::clicked, w, [this] { btn_close(); });
    QObject::connect(w, &QDialog::rejected, w, [this] { btn_close(); });
    awakeFromNib();
    windowDidLoad();
    return true;
}

void ZORVGMCertViewer::awakeFromNib() {
    keytool::centreOver(window(), position_);
    close_ = NoticeObserver(kDialogCloseNotice, [this] { btn_close(); });
}

void ZORVGMCertViewer::windowDidLoad() {
    window()->setWindowTitle(ZORVDialogHelper::stringAt(75));
    const QString values[4] = {certFrom_, certTo_, startTime_, endTime_};
    for (int i = 0; i < 4; ++i) {
        captions_[i]->setText(ZORVDialogHelper::stringAt(76 + i) + QStringLiteral(":"));
        values_[i]->setTextFormat(Qt::PlainText);
        values_[i]->setText(values[i]);
    }
    m_btnClose_->setText(ZORVDialogHelper::stringAt(13));
}

void ZORVGMCertViewer::btn_close() {
    endModal(0);
    close_.cancel();
}

QLabel* ZORVGMCertViewer::caption(int row) const {
    return row >= 0 && row < 4 ? captions_[row] : nullptr;
}

QLabel* ZORVGMCertViewer::value(int row) const {
    return row >= 0 && row < 4 ? values_[row] : nullptr;
}

RsaCertificatePanel::RsaCertificatePanel(const QRect& position, std::vector<CertificateField> fields)
    : position_(position), fields_(std::move(fields)) {}

bool RsaCertificatePanel::load() {
    if (!loadWindow(QStringLiteral("certDetail"))) {
        return false;
    }
    QDialog* w = window();
    certFields_ = outlet<QTreeWidget>(w, "certFields");
    btn_ok_ = outlet<QPushButton>(w, "btn_ok");
    if (certFields_ == nullptr || btn_ok_ == nullptr) {
        return false;
    }
    QObject::connect(btn_ok_, &QPushButton::clicked, w, [this] { close(); });
    QObject::connect(w, &QDialog::rejected, w, [this] { close(); });
    w->setWindowTitle(ZORVDialogHelper::stringAt(75));
    btn_ok_->setText(ZORVDialogHelper::stringAt(13));
    for (const CertificateField& field : fields_) {
        auto item = std::make_unique<QTreeWidgetItem>(QStringList{field.name, field.value});
        item->setToolTip(1, field.value);
        if (field.heading) {
            QFont bold = item->font(0);
            bold.setBold(true);
            item->setFont(0, bold);
            item->setFont(1, bold);
        }
        certFields_->addTopLevelItem(item.release());
    }
    certFields_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    keytool::centreOver(w, position_);
    close_ = NoticeObserver(kDialogCloseNotice, [this] { close(); });
    return true;
}

void RsaCertificatePanel::close() {
    endModal(0);
    close_.cancel();
}
