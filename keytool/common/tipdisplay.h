// The confirm-on-key window: shown while a key operation waits for the user's button on the key.
// A worker thread runs the operation through the delegate, stores its result and then has the main
// thread close the window, which ends the modal run. The window has no buttons of its own.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/bytearray.h"

class QEventLoop;

// The parameters handed to the operation (PINs among them: the buffers wipe themselves).
using TipParams = std::vector<ByteArray>;

// The app's form: the window's type is passed back as the operation number.
class VOKTTipDisplayDelegate {
  public:
    virtual ~VOKTTipDisplayDelegate() = default;
    // Runs on the window's worker thread.
    virtual std::int32_t runOperation(std::int32_t operation, const TipParams& params) = 0;
};

// The module's form: the parameters alone.
class VOKTTipActionDelegate : public VOKTTipDisplayDelegate {
  public:
    virtual std::int32_t handleTipAction(const TipParams& params) = 0;
    std::int32_t runOperation(std::int32_t, const TipParams& params) final { return handleTipAction(params); }
};

// The bullet that opens an item of a tip's list.
inline constexpr QChar kTipBullet{0x2022};

// How the message is set: a plain size for the text, a bold size for every bullet "•" and for the
// words inside “确认” and “取消”.
struct TipTextStyle {
    double size = 12.5;
    double boldSize = 13.5;
    QColor bulletColor = Qt::black;
    // The cancel word is set bold only when the confirm word occurs (the sign-confirmation rule).
    bool cancelNeedsConfirm = false;
    // Off: only the bullets are bold, the quoted words stay plain (the sign window's hint).
    bool quotedWords = true;

    static TipTextStyle app() { return {}; }
    static TipTextStyle module() { return {13.5, 14.5, QColor(0, 0, 255), false, true}; }
};

// Per UTF-16 unit of `message`: whether it is set bold.
std::vector<bool> tipBoldUnits(const QString& message, const TipTextStyle& style);
// How far the lines of a paragraph that opens with a bullet are indented after its first: the
// bullet's width, bold at the style's bold size in `font`'s family, in whole pixels.
qreal tipBulletIndent(const QFont& font, const TipTextStyle& style);
// The message as rich text with the style's fonts, for a QLabel: every line feed starts a paragraph,
// a line separator (U+2028) breaks a line inside one, and a paragraph that opens with a bullet hangs
// by `bulletIndent` (tipBulletIndent() of the label's font).
QString tipTextHtml(const QString& message, const TipTextStyle& style, qreal bulletIndent = 0);
// `message` with its lines broken after punctuation to fit `width` when set in `style` in `font`'s
// family, as the tip app breaks its text: no line ends inside a word, as a label's own wrapping of
// Chinese text does. Measured at the bold size throughout, so that no line outgrows the width. The
// message's own line breaks come back as line feeds, those made here as line separators (U+2028);
// a bullet's text is broken to the width beside the bullet.
QString tipLines(const QString& message, const QFont& font, const TipTextStyle& style, int width);
// The width `label` gets in its window's layout as the window now stands.
int tipLineWidth(QLabel& label);

class VOKTTipDisplay : public QObject {
    Q_OBJECT
  public:
    static constexpr std::int64_t kNoResult = 0xFFF0;

    // `layoutDir` empty: keyToolLayoutDir(). The delegate must outlive the window.
    VOKTTipDisplay(const QString& nibName,
                   VOKTTipDisplayDelegate* delegate,
                   const QString& title,
                   const QString& message,
                   const QRectF& position,
                   TipParams params,
                   bool centerOnScreen,
                   std::int32_t type,
                   std::int32_t mode,
                   const QString& layoutDir = {},
                   const TipTextStyle& style = TipTextStyle::app());
    // Waits for the worker thread, which has ended or is about to once the window has closed.
    ~VOKTTipDisplay() override;

    // The window, loaded on the first call: text and place set, shown, worker started (once).
    // Null when the layout cannot be loaded; no worker runs then.
    QWidget* window();

    // Runs the window modally until the worker has ended and the window closed (at once when that
    // already happened). The operation's result; kNoResult when the window could not be loaded.
    std::int64_t runModal();

    std::int64_t operationResult() const { return operationResult_.load(); }
    void setOperationResult(std::int64_t result) { operationResult_.store(result); }
    QLabel* tipMsg() const { return tipMsg_; }
    std::int32_t keyMode() const { return keyMode_; }
    std::int32_t type() const { return type_; }

  public slots:
    // Ends the modal run and hides the window.
    void closeTheWindow();

  private:
    void awakeFromNib();
    void windowDidLoad();
    void operationThread();

    QString nibName_;
    QString layoutDir_;
    QString title_;
    QString message_;
    QRectF position_;
    VOKTTipDisplayDelegate* tipDelegate_;
    std::atomic<std::int64_t> operationResult_{kNoResult};
    TipParams params_;
    bool centerOnScreen_;
    std::int32_t type_;
    std::int32_t keyMode_;
    TipTextStyle style_;

    std::unique_ptr<QWidget> window_;
    QPointer<QLabel> tipMsg_;
    bool loadTried_ = false;
    bool started_ = false;
    bool closed_ = false;
    QEventLoop* modalLoop_ = nullptr;
    std::thread worker_;
};
