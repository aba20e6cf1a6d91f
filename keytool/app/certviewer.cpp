#include "keytool/app/certviewer.h"

#include <QHeaderView>
#include <cstdio>

#include "foundation/x509.h"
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

namespace {

QString text(const ByteArray& bytes) {
    return bytes.length() == 0 ? QString()
                               : QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<qsizetype>(bytes.length()));
}

// "CN=..., O=..., ..." of the attributes a name holds.
QString nameText(const DistinguishedName& name) {
    QStringList parts;
    auto add = [&parts](const char* label, const ByteArray& value) {
        if (value.length() != 0) {
            parts << QStringLiteral("%1=%2").arg(QString::fromLatin1(label), text(value));
        }
    };
    add("CN", name.commonName());
    for (u32 i = 0; i < name.organizationalUnitCount(); ++i) {
        add("OU", name.organizationalUnit(i));
    }
    add("O", name.organization());
    add("L", name.locality());
    add("ST", name.state());
    add("C", name.country());
    add("E", name.email());
    return parts.join(QStringLiteral(", "));
}

QString timeText(const DateTime& t) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.year(), t.month(), t.day(),
                  t.hour(), t.minute(), t.second());
    return QString::fromLatin1(buffer);
}

QString hexText(const ByteArray& bytes) {
    QString out;
    for (u32 i = 0; i < bytes.length(); ++i) {
        if (i != 0) {
            out += QLatin1Char(' ');
        }
        out += QStringLiteral("%1").arg(bytes.at(i), 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

QString oidText(const ByteArray& oid) {
    // Dotted form of the OBJECT IDENTIFIER's content bytes.
    QStringList arcs;
    unsigned long long value = 0;
    for (u32 i = 0; i < oid.length(); ++i) {
        value = (value << 7) | (oid.at(i) & 0x7F);
        if ((oid.at(i) & 0x80) == 0) {
            if (arcs.isEmpty()) {
                unsigned long long first = value < 80 ? value / 40 : 2;
                arcs << QString::number(first) << QString::number(value - first * 40);
            } else {
                arcs << QString::number(value);
            }
            value = 0;
        }
    }
    return arcs.join(QLatin1Char('.'));
}

}  // namespace

std::vector<CertificateField> certificateFields(const ByteArray& der) {
    Certificate certificate;
    if (der.length() == 0 || !certificate.load(der)) {
        return {};
    }
    Validity validity = certificate.validity();
    return {
        {ZORVDialogHelper::stringAt(76), nameText(certificate.subject())},
        {ZORVDialogHelper::stringAt(77), nameText(certificate.issuer())},
        {ZORVDialogHelper::stringAt(78), timeText(validity.notBefore())},
        {ZORVDialogHelper::stringAt(79), timeText(validity.notAfter())},
        {QStringLiteral("版本"), QStringLiteral("V%1").arg(certificate.version())},
        {QStringLiteral("序列号"), hexText(certificate.serialNumber())},
        {QStringLiteral("签名算法"), oidText(certificate.signatureAlgorithm().algorithmOID())},
        {QStringLiteral("公钥算法"), oidText(certificate.subjectPublicKeyInfo().algorithm().algorithmOID())},
    };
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
        auto* item = new QTreeWidgetItem(certFields_, QStringList{field.name, field.value});
        item->setToolTip(1, field.value);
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
