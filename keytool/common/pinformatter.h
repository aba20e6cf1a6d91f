// The editing model of a PIN field and the window class of PIN windows.
//
// VOKTTextFieldFormatter admits only two edits: one allowed character typed at the end, or the last
// character deleted, up to 20 characters. VOKTSafeInput relies on it: every accepted edit changes
// the field by exactly one character at its end.
//
// VOKTWindow is the top-level class of PIN windows (a QDialog): while one of its secure fields has
// the focus, right-button presses anywhere in it are dropped before any widget sees them.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <optional>

// Digits and ASCII letters, the only characters a PIN may hold.
inline constexpr const char* kPinCharacters =
    "0123456789QWERTYUIOPLKJHGFDSAZXCVBNMqwertyuioplkjhgfdsazxcvbnm";

// True when every character of `text` is one of kPinCharacters.
bool isPinText(const QString& text);

class VOKTTextFieldFormatter {
  public:
    VOKTTextFieldFormatter() = default;

    std::int64_t maxLength() const { return maxLength_; }

    // A copy of the text; nothing for no text.
    std::optional<QString> stringForObjectValue(const std::optional<QString>& object) const;
    // The object is a copy of the string; always true.
    bool getObjectValue(QString& object, const QString& string) const;

    // The edit from `original` to `proposed` with the insertion point at `proposedSelectionLocation`
    // (in UTF-16 units): true for one allowed character appended at the end, or the last character
    // removed; false for anything else. Never changes the proposed text.
    bool isPartialStringValid(const QString& proposed,
                              std::int64_t proposedSelectionLocation,
                              const QString& original) const;

  private:
    std::int64_t maxLength_ = 20;
};

class VOKTWindow : public QDialog {
    Q_OBJECT
  public:
    explicit VOKTWindow(QWidget* parent = nullptr);
    ~VOKTWindow() override;

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool secureFieldEditing() const;
};
