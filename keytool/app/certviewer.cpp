#include "keytool/app/certviewer.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLayout>
#include <QScreen>
#include <QStyledItemDelegate>
#include <algorithm>
#include <climits>
#include <memory>

#include "keytool/app/dialoghelper.h"
#include "keytool/app/resources.h"

using keytool::outlet;

namespace {

// The certificate window's value column.
constexpr int kValueColumn = 1;
// A value longer than this many bytes in hex wraps onto further lines.
constexpr int kBytesPerLine = 16;
// Room kept on the screen for the window manager's frame: its title bar and borders top to bottom,
// its borders side to side.
constexpr int kFrameHeight = 48;
constexpr int kFrameWidth = 8;

// Sizes a value's row to the value wrapped at its column's width: a tree view asks its delegate
// for row heights without the column's width, which leaves a long value on one cut line.
class WrappingDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto* view = qobject_cast<const QTreeView*>(option.widget);
        if (view == nullptr || index.column() != kValueColumn) {
            return QStyledItemDelegate::sizeHint(option, index);
        }
        QStyleOptionViewItem atWidth(option);
        atWidth.rect = QRect(0, 0, view->columnWidth(index.column()), 1);
        return QStyledItemDelegate::sizeHint(atWidth, index);
    }
};

// The space the style keeps on either side of an item's text.
int textMargins(const QWidget* view) {
    return 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
}

// The width of one line of kBytesPerLine bytes in hex ("3A 79 FC ..."), in its widest digits.
int hexLineWidth(const QFontMetrics& metrics) {
    int digit = 0;
    for (const QChar c : QStringLiteral("0123456789ABCDEF")) {
        digit = std::max(digit, metrics.horizontalAdvance(c));
    }
    return kBytesPerLine * 2 * digit + (kBytesPerLine - 1) * metrics.horizontalAdvance(QLatin1Char(' '));
}

}  // namespace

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
        if (field.heading) {
            QFont bold = item->font(0);
            bold.setBold(true);
            item->setFont(0, bold);
            item->setFont(kValueColumn, bold);
        }
        certFields_->addTopLevelItem(item.release());
    }
    certFields_->setItemDelegate(std::make_unique<WrappingDelegate>(certFields_).release());
    certFields_->setWordWrap(true);
    // A scroll bar that comes and goes would change the value column's width, and with it the
    // rows' heights, back and forth.
    certFields_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    certFields_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    certFields_->header()->setStretchLastSection(true);
    QObject::connect(
        certFields_->header(), &QHeaderView::sectionResized, certFields_,
        [tree = certFields_](int column, int, int) {
            if (column == kValueColumn) {
                tree->doItemsLayout();
            }
        },
        Qt::QueuedConnection);
    fitToFields();
    keytool::centreOver(w, position_);
    keepOnScreen();
    close_ = NoticeObserver(kDialogCloseNotice, [this] { close(); });
    return true;
}

void RsaCertificatePanel::fitToFields() {
    QDialog* w = window();
    QFont boldFont = certFields_->font();
    boldFont.setBold(true);
    const QFontMetrics plain(certFields_->font());
    const QFontMetrics bold(boldFont);
    const int margins = textMargins(certFields_);

    // The value column: as wide as the widest value but no wider than a line of hex bytes (longer
    // values wrap), and never narrower than a value's longest word.
    int widest = 0;
    int longestWord = 0;
    for (const CertificateField& field : fields_) {
        const QFontMetrics& metrics = field.heading ? bold : plain;
        widest = std::max(widest, metrics.horizontalAdvance(field.value));
        for (const QString& word : field.value.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            longestWord = std::max(longestWord, metrics.horizontalAdvance(word));
        }
    }
    const QRect screen = availableArea();
    const QMargins layout = w->layout() != nullptr ? w->layout()->contentsMargins() : QMargins();
    const int nameColumn = static_cast<const QAbstractItemView*>(certFields_)->sizeHintForColumn(0);
    const int chrome = certFields_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, certFields_) +
                       2 * certFields_->frameWidth() + layout.left() + layout.right();
    const int valueColumn =
        std::max(margins + 1, std::min(std::max(std::min(widest, hexLineWidth(plain)), longestWord) + margins,
                                       screen.width() - kFrameWidth - chrome - nameColumn));
    const int width = std::max(w->minimumWidth(), nameColumn + valueColumn + chrome);

    // The height of every row at that width, as far as the screen has room; a name stands beside
    // the first line of a wrapped value.
    int rows = 0;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const CertificateField& field = fields_[i];
        const QFontMetrics& metrics = field.heading ? bold : plain;
        const QRect value = metrics.boundingRect(QRect(0, 0, valueColumn - margins, INT_MAX / 2),
                                                 Qt::TextWordWrap, field.value);
        rows += std::max(value.height(), metrics.height()) + margins;
        if (value.height() > metrics.height()) {
            QTreeWidgetItem* item = certFields_->topLevelItem(static_cast<int>(i));
            for (const int column : {0, kValueColumn}) {
                item->setTextAlignment(column, Qt::AlignLeft | Qt::AlignTop);
            }
        }
    }
    const int buttons = btn_ok_->sizeHint().height() + (w->layout() ? w->layout()->spacing() : 0);
    const int height =
        std::clamp(rows + 2 * certFields_->frameWidth() + buttons + layout.top() + layout.bottom(),
                   w->minimumHeight(), std::max(w->minimumHeight(), screen.height() - kFrameHeight));
    w->resize(width, height);
}

QRect RsaCertificatePanel::availableArea() const {
    QScreen* screen = QGuiApplication::screenAt(position_.center());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    return screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
}

void RsaCertificatePanel::keepOnScreen() {
    QDialog* w = window();
    const QRect screen = availableArea();
    // Centred over the main window, then pushed back inside the screen with room for its frame.
    const int x = std::clamp(w->x(), screen.left(),
                             std::max(screen.left(), screen.right() + 1 - w->width() - kFrameWidth));
    const int y = std::clamp(w->y(), screen.top(),
                             std::max(screen.top(), screen.bottom() + 1 - w->height() - kFrameHeight));
    w->move(x, y);
}

void RsaCertificatePanel::close() {
    endModal(0);
    close_.cancel();
}
