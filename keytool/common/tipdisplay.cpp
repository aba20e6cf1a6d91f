/*
 * Shows a modal tip window while a delegate's operation runs on a worker thread, and renders the
 * tip's message as wrapped rich text. The message is first broken into lines at the label's width
 * by tipLines, then turned into HTML by tipTextHtml, with bullets and, optionally, the quoted
 * confirm and cancel words in bold. window() loads the layout once; awakeFromNib then sets the
 * title, text and position, and windowDidLoad shows the window and starts the worker. The worker
 * stores the delegate's result and queues closeTheWindow, which sets closed_, quits the modal loop
 * and hides the window; runModal waits in that loop and returns the stored result.
 */
#include "keytool/common/tipdisplay.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QScreen>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <cmath>

#include "keytool/common/layoutloader.h"
#include "keytool/common/windowfit.h"

namespace {

const QString kConfirmWord = QStringLiteral("\u201C确认\u201D");
const QString kCancelWord = QStringLiteral("\u201C取消\u201D");

// Marks the characters between the quotation marks of every occurrence of `word`; true when any.
bool markQuoted(const QString& message, const QString& word, std::vector<bool>& bold) {
    bool found = false;
    // The search resumes after the whole word, so occurrences never overlap.
    for (qsizetype at = message.indexOf(word); at >= 0; at = message.indexOf(word, at + word.size())) {
        found = true;
        // Skips the first and last units, the quotation marks: a four-unit word found at 10 marks
        // only units 11 and 12.
        for (qsizetype i = at + 1; i < at + word.size() - 1; ++i) {
            bold[static_cast<std::size_t>(i)] = true;
        }
    }
    return found;
}

// Keeps the window up until its operation ends: no close by the window manager, no Escape.
class HoldOpen : public QObject {
  public:
    HoldOpen(QObject* parent, const bool& closed) : QObject(parent), closed_(closed) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A close is refused only until closeTheWindow sets the flag; after that it goes through.
        if (!closed_ && event->type() == QEvent::Close) {
            event->ignore();
            return true;
        }
        // Escape is swallowed in every state, so it can never dismiss the window.
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    // A reference to the display's closed_ flag, so the filter sees the change as soon as
    // closeTheWindow makes it.
    const bool& closed_;
};

}  // namespace

std::vector<bool> tipBoldUnits(const QString& message, const TipTextStyle& style) {
    std::vector<bool> bold(static_cast<std::size_t>(message.size()), false);
    // Bullets are bold whatever the style says; the quoted words depend on the style flags below.
    for (qsizetype at = message.indexOf(kTipBullet); at >= 0; at = message.indexOf(kTipBullet, at + 1)) {
        bold[static_cast<std::size_t>(at)] = true;
    }
    if (!style.quotedWords) {
        return bold;
    }
    const bool confirm = markQuoted(message, kConfirmWord, bold);
    // With cancelNeedsConfirm set, the cancel word is bolded only in a message that also holds the
    // confirm word.
    if (confirm || !style.cancelNeedsConfirm) {
        markQuoted(message, kCancelWord, bold);
    }
    return bold;
}

qreal tipBulletIndent(const QFont& font, const TipTextStyle& style) {
    QFont bold = font;
    bold.setPointSizeF(style.boldSize);
    bold.setBold(true);
    // Whole pixels: a block's margin in rich text is whole.
    return std::ceil(QFontMetricsF(bold).horizontalAdvance(kTipBullet));
}

QString tipTextHtml(const QString& message, const TipTextStyle& style, qreal bulletIndent) {
    const std::vector<bool> bold = tipBoldUnits(message, style);
    QTextCharFormat plain;
    plain.setFontPointSize(style.size);
    plain.setFontWeight(QFont::Normal);
    plain.setForeground(QColor(Qt::black));
    QTextCharFormat strong = plain;
    strong.setFontPointSize(style.boldSize);
    strong.setFontWeight(QFont::Bold);
    QTextCharFormat bullet = strong;
    bullet.setForeground(style.bulletColor);

    // A bullet's paragraph hangs: its wrapped lines start where the text after the bullet does.
    QTextBlockFormat hanging;
    // The margin and the negative first-line indent cancel out: with an indent of 9 px the bullet
    // starts at 0 and every wrapped line starts at 9.
    hanging.setLeftMargin(bulletIndent);
    hanging.setTextIndent(-bulletIndent);
    const auto opensBullet = [&message](qsizetype at) {
        return at < message.size() && message.at(at) == kTipBullet;
    };

    QTextDocument document;
    QTextCursor cursor(&document);
    // The loop only formats the blocks it inserts, so the document's first block is given its
    // format here.
    if (opensBullet(0)) {
        cursor.setBlockFormat(hanging);
    }
    // Line breaks (CR LF, or a lone LF) become paragraph breaks; runs keep their format.
    for (qsizetype i = 0; i < message.size();) {
        const QChar c = message.at(i);
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            // CR LF counts as one break; a lone CR or a lone LF is a break too.
            if (c == QLatin1Char('\r') && i + 1 < message.size() && message.at(i + 1) == QLatin1Char('\n')) {
                ++i;
            }
            ++i;
            cursor.insertBlock(opensBullet(i) ? hanging : QTextBlockFormat());
            continue;
        }
        qsizetype end = i + 1;
        const bool b = bold[static_cast<std::size_t>(i)];
        const bool isBullet = c == kTipBullet;
        // A run stops at a change of boldness, at a bullet boundary or at a line break, so a
        // bullet gets its own coloured format even next to other bold text.
        while (end < message.size() && bold[static_cast<std::size_t>(end)] == b &&
               (message.at(end) == kTipBullet) == isBullet && message.at(end) != QLatin1Char('\r') &&
               message.at(end) != QLatin1Char('\n')) {
            ++end;
        }
        cursor.insertText(message.mid(i, end - i), b ? (isBullet ? bullet : strong) : plain);
        i = end;
    }
    return document.toHtml();
}

QString tipLines(const QString& message, const QFont& font, const TipTextStyle& style, int width) {
    // Measures with the bold size, the widest the text can be drawn, so a line that fits here
    // still fits once some of its units turn bold.
    QFont widest = font;
    widest.setPointSizeF(style.boldSize);
    widest.setBold(true);
    const QFontMetrics metrics(widest);
    const int indent = static_cast<int>(tipBulletIndent(font, style));
    QString text = message;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (QString& paragraph : paragraphs) {
        // A bullet's text has the width beside the bullet on every line.
        const bool bullet = paragraph.startsWith(kTipBullet);
        // The bullet is taken off before wrapping and the width is reduced by the indent; it goes
        // back on afterwards.
        paragraph = windowfit::phraseLines(bullet ? paragraph.mid(1) : paragraph, metrics,
                                           bullet ? width - indent : width);
        // Wrapped lines are joined with a line separator, which tipTextHtml does not treat as a
        // break, so they stay in one paragraph and keep its hanging indent.
        paragraph.replace(QLatin1Char('\n'), QChar::LineSeparator);
        if (bullet) {
            paragraph.prepend(kTipBullet);
        }
    }
    return paragraphs.join(QLatin1Char('\n'));
}

int tipLineWidth(QLabel& label) {
    // Activating the layout first gives the label its final geometry before its width is read.
    if (QWidget* window = label.window(); window != nullptr && window->layout() != nullptr) {
        window->layout()->activate();
    }
    // The usable width excludes the label's margin on both sides.
    return label.contentsRect().width() - 2 * label.margin();
}

// An empty layoutDir means keyToolLayoutDir().
VOKTTipDisplay::VOKTTipDisplay(const QString& nibName,
                               VOKTTipDisplayDelegate* delegate,
                               const QString& title,
                               const QString& message,
                               const QRectF& position,
                               TipParams params,
                               bool centerOnScreen,
                               std::int32_t type,
                               std::int32_t mode,
                               const QString& layoutDir,
                               const TipTextStyle& style)
    : nibName_(nibName),
      layoutDir_(layoutDir.isEmpty() ? keyToolLayoutDir() : layoutDir),
      title_(title),
      message_(message),
      position_(position),
      tipDelegate_(delegate),
      params_(std::move(params)),
      centerOnScreen_(centerOnScreen),
      type_(type),
      keyMode_(mode),
      style_(style) {}

VOKTTipDisplay::~VOKTTipDisplay() {
    // The destructor waits for the operation to end before the object goes away.
    if (worker_.joinable()) {
        worker_.join();
    }
}

QWidget* VOKTTipDisplay::window() {
    // The flag is set before loading, so a failed load is never retried and window() keeps
    // returning null.
    if (!loadTried_) {
        loadTried_ = true;
        window_ = loadVOKTLayout(layoutDir_, nibName_);
        if (window_) {
            awakeFromNib();
            windowDidLoad();
        }
    }
    return window_.get();
}

void VOKTTipDisplay::awakeFromNib() {
    window_->setWindowTitle(title_);
    window_->setWindowModality(Qt::ApplicationModal);
    window_->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // The filter is parented to the window and is deleted with it.
    window_->installEventFilter(new HoldOpen(window_.get(), closed_));
    tipMsg_ = window_->findChild<QLabel*>(QStringLiteral("tipMsg"));
    if (tipMsg_) {
        tipMsg_->setTextFormat(Qt::RichText);
        const int width = tipLineWidth(*tipMsg_);
        // Wrapping is turned off because tipLines has already broken the text at the measured
        // width.
        tipMsg_->setWordWrap(false);
        tipMsg_->setText(tipTextHtml(tipLines(message_, tipMsg_->font(), style_, width), style_,
                                     tipBulletIndent(tipMsg_->font(), style_)));
    }

    const QSize size = window_->size();
    QRectF over = position_;
    // The window is centred over the rectangle: over 100,100 400x300, a 200x100 window moves to
    // 200,200. Without a primary screen the rectangle is empty.
    if (centerOnScreen_) {
        QScreen* screen = QGuiApplication::primaryScreen();
        over = screen ? QRectF(screen->availableGeometry()) : QRectF();
    }
    window_->move(static_cast<int>(over.x() + (over.width() - size.width()) / 2),
                  static_cast<int>(over.y() + (over.height() - size.height()) / 2));
    // The result is reset to kNoResult before the worker is started.
    operationResult_.store(kNoResult);
}

void VOKTTipDisplay::windowDidLoad() {
    window_->show();
    window_->raise();
    // Only one worker is ever started for this display.
    if (!started_) {
        started_ = true;
        worker_ = std::thread([this] { operationThread(); });
    }
}

void VOKTTipDisplay::operationThread() {
    // Without a delegate the result stays kNoResult, and the window still closes.
    const std::int32_t result = tipDelegate_ != nullptr ? tipDelegate_->runOperation(type_, params_)
                                                        : static_cast<std::int32_t>(kNoResult);
    operationResult_.store(result);
    // Queued: takes effect in the modal run even when the operation ended before it began.
    QMetaObject::invokeMethod(this, &VOKTTipDisplay::closeTheWindow, Qt::QueuedConnection);
}

void VOKTTipDisplay::closeTheWindow() {
    closed_ = true;
    // modalLoop_ is null before runModal enters its loop; closed_ then makes runModal skip the
    // loop.
    if (modalLoop_ != nullptr) {
        modalLoop_->quit();
    }
    if (window_) {
        window_->hide();
    }
}

std::int64_t VOKTTipDisplay::runModal() {
    if (window() == nullptr) {
        return kNoResult;
    }
    // Skips the loop when the operation has already ended and closeTheWindow has run.
    if (!closed_) {
        QEventLoop loop;
        modalLoop_ = &loop;
        loop.exec(QEventLoop::DialogExec);
        modalLoop_ = nullptr;
    }
    return operationResult_.load();
}
