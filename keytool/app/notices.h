// The app's two in-process close notices. "WXN_DIALOG_CLOSE" is posted just before the app quits
// and closes every open dialog; "WXN_DIALOG_CLOSE2" is posted when the key vanishes during the
// first PIN entry and closes only the message box. Posting is synchronous, on the main thread.
#pragma once

#include <functional>
#include <string>

inline constexpr const char* kDialogCloseNotice = "WXN_DIALOG_CLOSE";
inline constexpr const char* kDialogClose2Notice = "WXN_DIALOG_CLOSE2";

// Observes one notice while it lives (or until cancel()).
class NoticeObserver {
  public:
    NoticeObserver() = default;
    NoticeObserver(const std::string& name, std::function<void()> handler);
    ~NoticeObserver();
    NoticeObserver(NoticeObserver&& other) noexcept;
    NoticeObserver& operator=(NoticeObserver&& other) noexcept;
    NoticeObserver(const NoticeObserver&) = delete;
    NoticeObserver& operator=(const NoticeObserver&) = delete;

    void cancel();
    bool active() const { return token_ != 0; }

  private:
    unsigned long token_ = 0;
};

void postNotice(const std::string& name);
