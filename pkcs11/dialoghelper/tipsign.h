// The sign-confirmation window: shown while the key waits for the user to confirm or refuse the
// transaction on its own screen. It has no buttons; a worker thread runs the action and, when the
// action returns, the window closes.
#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class QEventLoop;
class QWidget;

// Per UTF-16 unit of `text`: whether it is set bold. Every bullet "•" is; with `quotedWords`, so
// are the two characters inside every “确认” and, when “确认” occurs at all, inside every “取消”.
std::vector<bool> tipSignBoldUnits(const QString& text, bool quotedWords);
// The text as rich text for a label: 13.5 pt black, the bold units 14.5 pt bold; every line feed
// starts a paragraph, a line separator (U+2028) breaks a line inside one, and a paragraph that opens
// with a bullet hangs by `bulletIndent` (tipBulletIndent() of the label's font).
QString tipSignHtml(const QString& text, bool quotedWords, qreal bulletIndent = 0);

class VOKTTipSign : public QObject {
    Q_OBJECT
  public:
    using Action = std::function<std::int64_t()>;

    VOKTTipSign(const QString& layoutDir,
                Action action,
                const QString& title,
                const QString& message,
                const QString& hint);
    // Waits for the worker, which has ended or ends once its action returns.
    ~VOKTTipSign() override;

    // The window, loaded on the first call: texts set, shown, worker started (once). Null when
    // the layout "tipSign" cannot be loaded; no worker runs then.
    QWidget* window();
    // Runs until the worker has closed the window; at once when it already has.
    void runModal();

    std::int64_t result() const { return result_.load(); }

  public slots:
    void closeTheWindow();

  private:
    void awakeFromNib();
    void windowDidLoad();

    QString layoutDir_;
    Action action_;
    QString title_;
    QString message_;
    QString hint_;
    bool show_ = false;
    bool loadTried_ = false;
    bool closed_ = false;
    std::atomic<std::int64_t> result_{0};
    std::unique_ptr<QWidget> window_;
    QPointer<QLabel> tipMsg_;
    QPointer<QLabel> tipMsg2_;
    QEventLoop* loop_ = nullptr;
    std::thread worker_;
};
