/*
 * Shows the sign-confirmation window with formatted texts and closes it when a background action
 * returns. window() loads the layout once and requires both labels. awakeFromNib turns each text
 * into line-broken rich text and sizes and centres the window, and windowDidLoad shows it and
 * starts the worker once. The worker stores the action's result and queues closeTheWindow onto the
 * object's thread, which quits the local loop started by runModal. A HoldOpen filter keeps the
 * user from closing the window until closed_ is set.
 */
#include "pkcs11/dialoghelper/tipsign.h"

#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include "keytool/common/layoutloader.h"
#include "keytool/common/tipdisplay.h"

namespace {

// The window cannot be closed by the user: only the end of the work closes it.
class HoldOpen : public QObject {
  public:
    // closing_ refers to the owner's closed_ flag, so the filter sees the change closeTheWindow
    // makes.
    HoldOpen(QObject* parent, const bool& closing) : QObject(parent), closing_(closing) {}

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Close events are refused while closed_ is false; once closeTheWindow sets it, a close
        // passes through.
        if (event->type() == QEvent::Close && !closing_) {
            event->ignore();
            return true;
        }
        // Escape is swallowed in every state.
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            return true;
        }
        return false;
    }

  private:
    const bool& closing_;
};

}  // namespace

std::vector<bool> tipSignBoldUnits(const QString& text, bool quotedWords) {
    TipTextStyle style;
    style.cancelNeedsConfirm = true;
    style.quotedWords = quotedWords;
    return tipBoldUnits(text, style);
}

// Opens a styled paragraph at each paragraph start and a span only where boldness changes.
// Example: "a\nb" gives plain, a, </p>, plain, b, then the final </p></div>. For "a\n" the loop
// ends at a paragraph start, so an empty plain paragraph is appended, keeping the closing tags
// balanced.
QString tipSignHtml(const QString& text, bool quotedWords, qreal bulletIndent) {
    const std::vector<bool> bold = tipSignBoldUnits(text, quotedWords);
    const QString indent = QString::number(bulletIndent);
    const QString plain = QStringLiteral("<p style=\"margin-top:0px; margin-bottom:0px;\">");
    // A bullet's paragraph hangs: its wrapped lines start where the text after the bullet does.
    const QString hanging = QStringLiteral(
                                "<p style=\"margin-top:0px; margin-bottom:0px; margin-left:%1px; "
                                "text-indent:-%1px;\">")
                                .arg(indent);
    QString html = QStringLiteral("<div style=\"font-size:13.5pt; color:#000000;\">");
    bool inBold = false;
    bool paragraphStart = true;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (paragraphStart) {
            html += c == kTipBullet ? hanging : plain;
            paragraphStart = false;
        }
        // bold has one entry per UTF-16 unit of text, so it is indexed by the same position i.
        const bool b = bold[static_cast<std::size_t>(i)];
        if (b != inBold) {
            html += b ? QStringLiteral("<span style=\"font-size:14.5pt; font-weight:bold;\">")
                      : QStringLiteral("</span>");
            inBold = b;
        }
        // Carriage returns are dropped, so CR LF gives a single paragraph break.
        if (c == QLatin1Char('\r')) {
            continue;
        }
        if (c == QLatin1Char('\n')) {
            html += QStringLiteral("</p>");
            paragraphStart = true;
        } else if (c == QChar::LineSeparator) {
            html += QStringLiteral("<br/>");
        } else {
            html += QString(c).toHtmlEscaped();
        }
    }
    if (inBold) {
        html += QStringLiteral("</span>");
    }
    return html + (paragraphStart ? plain : QString()) + QStringLiteral("</p></div>");
}

VOKTTipSign::VOKTTipSign(const QString& layoutDir,
                         Action action,
                         const QString& title,
                         const QString& message,
                         const QString& hint)
    : layoutDir_(layoutDir), action_(std::move(action)), title_(title), message_(message), hint_(hint) {}

VOKTTipSign::~VOKTTipSign() {
    // The join waits for the action to return, so destruction blocks until the worker ends.
    if (worker_.joinable()) {
        worker_.join();
    }
}

QWidget* VOKTTipSign::window() {
    // loadTried_ makes the load happen once: after a failure every later call returns null without
    // retrying.
    if (!loadTried_) {
        loadTried_ = true;
        window_ = loadVOKTLayout(layoutDir_, QStringLiteral("tipSign"));
        if (window_) {
            tipMsg_ = window_->findChild<QLabel*>(QStringLiteral("tipMsg"));
            tipMsg2_ = window_->findChild<QLabel*>(QStringLiteral("tipMsg2"));
            if (!tipMsg_ || !tipMsg2_) {
                // Dropping the window here means windowDidLoad never runs, so no worker is
                // started.
                window_.reset();
                return nullptr;
            }
            awakeFromNib();
            windowDidLoad();
        }
    }
    return window_.get();
}

void VOKTTipSign::awakeFromNib() {
    window_->setWindowTitle(title_);
    window_->setWindowModality(Qt::ApplicationModal);
    window_->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowStaysOnTopHint);
    // The filter is parented to the window and is deleted with it.
    window_->installEventFilter(new HoldOpen(window_.get(), closed_));
    // Lines break after punctuation at the labels' opening width.
    const TipTextStyle measure = TipTextStyle::module();
    const int width = tipLineWidth(*tipMsg_);
    const int width2 = tipLineWidth(*tipMsg2_);
    tipMsg_->setTextFormat(Qt::RichText);
    tipMsg_->setWordWrap(false);
    tipMsg_->setText(tipSignHtml(tipLines(message_, tipMsg_->font(), measure, width), true,
                                 tipBulletIndent(tipMsg_->font(), measure)));
    tipMsg2_->setTextFormat(Qt::RichText);
    tipMsg2_->setWordWrap(false);
    tipMsg2_->setText(tipSignHtml(tipLines(hint_, tipMsg2_->font(), measure, width2), false,
                                  tipBulletIndent(tipMsg2_->font(), measure)));
    // Size the window to the height its texts need at its width.
    if (QLayout* layout = window_->layout()) {
        layout->activate();
        // The width is kept and only the height follows the layout's hint for the new texts.
        window_->resize(window_->width(), layout->totalSizeHint().height());
    }
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        window_->move(screen->availableGeometry().center() - window_->rect().center());
    }
}

void VOKTTipSign::windowDidLoad() {
    window_->show();
    window_->raise();
    window_->activateWindow();
    // show_ keeps the worker from being started twice.
    if (!show_) {
        show_ = true;
        worker_ = std::thread([this] {
            // An empty action stores 0.
            result_.store(action_ ? action_() : 0);
            // Queued: takes effect in the modal run even when the action ended before it began.
            QMetaObject::invokeMethod(this, &VOKTTipSign::closeTheWindow, Qt::QueuedConnection);
        });
    }
}

void VOKTTipSign::runModal() {
    // If the worker has already closed the window, closed_ is true and no loop is entered.
    if (window() == nullptr || closed_) {
        return;
    }
    QEventLoop loop;
    // loop_ lets closeTheWindow quit this loop. A queued close that was posted earlier is
    // delivered inside it.
    loop_ = &loop;
    loop.exec(QEventLoop::DialogExec);
    loop_ = nullptr;
}

void VOKTTipSign::closeTheWindow() {
    // closed_ is set first, so the filter lets a Close event through and a later runModal returns
    // at once.
    closed_ = true;
    if (loop_ != nullptr) {
        loop_->quit();
    }
    if (window_) {
        window_->hide();
    }
}
