// The first-use PIN flow: while the key still carries its factory PIN, the user sets a new PIN
// (twice) in ZORVDefaultPinWindow; the change from the factory PIN is then confirmed on the key. A
// watcher thread probes the key every half second and ends the window when the key is gone.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/bytearray.h"
#include "keytool/app/modalwindow.h"
#include "keytool/app/notices.h"
#include "keytool/common/safeinput.h"

class ZORVDefaultPinDialog {
  public:
    static QString textAt(int index);
    // The whole flow for the key session: window, PIN change behind the confirm-on-key window,
    // result message.
    static void runForKey(std::int64_t handle);
    // runForKey, then 0 whatever happened.
    static int changeDefaultPin(std::int64_t handle);
    // Forgets which key session refused the factory PIN (tests start from a fresh process state).
    static void forgetRefusedFactoryPin();
};

class ZORVDefaultPinWindow : public ModalWindow, public VOKTSafeInputDelegate {
  public:
    // Modal results.
    static constexpr int kAccepted = 1;
    static constexpr int kCancelled = 0;
    static constexpr int kKeyGone = -1;

    explicit ZORVDefaultPinWindow(std::int64_t keyHandle);
    // Stops the watcher (a probe's wait for the key lock ends) and waits for it to end, with the
    // GUI thread free (at most one probe under way).
    ~ZORVDefaultPinWindow() override;

    // Loads "changeDefaultPin", sets it up and starts the watcher.
    bool load();

    void pinInputTag(std::int32_t tag, bool hasText) override;
    bool checkPin(const ByteArray& newPin, const ByteArray& confirmPin);
    void keyGone();
    void btnOK();
    void btnCancel();
    void stop();
    void resetInputs();

    const ByteArray& newPinText() const { return newPinText_; }
    const ByteArray& confirmPinText() const { return confirmPinText_; }
    bool keyVanished() const { return state_.load(); }

    QPushButton* btn_OK() const { return btn_OK_; }
    QPushButton* btn_Cancel() const { return btn_Cancel_; }
    VOKTSafeInput* presentPin() const { return presentPin_; }
    VOKTSafeInput* confirmPin() const { return confirmPin_; }

    // How long the watcher waits between probes (tests shorten it).
    static void setProbeInterval(std::chrono::milliseconds interval);

  private:
    void awakeFromNib();
    void windowDidLoad();
    void watchKey();
    void end(int code);
    void stopWatching();

    bool newPinEntered_ = false;
    bool confirmEntered_ = false;
    std::int64_t keyHandle_;
    std::atomic<bool> watching_{false};
    std::atomic<bool> probeCancelled_{false};
    std::atomic<bool> state_{false};
    VOKTSafeInput* confirmPin_ = nullptr;
    VOKTSafeInput* presentPin_ = nullptr;
    QPushButton* btn_OK_ = nullptr;
    QPushButton* btn_Cancel_ = nullptr;
    QLabel* lable_conformPin_Tip_ = nullptr;
    QLabel* lable_newPin_Tip_ = nullptr;
    QLabel* lable_title1_ = nullptr;
    QLabel* lable_title2_ = nullptr;
    ByteArray newPinText_;
    ByteArray confirmPinText_;
    NoticeObserver close_;

    std::mutex watchLock_;
    std::condition_variable watchWake_;
    std::thread watcher_;
};
