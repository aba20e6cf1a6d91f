#include "keytool/common/pinformatter.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QWindow>
#include <cstring>

namespace {

// One character per UTF-16 unit, each below 0x80 (the length in characters equals the UTF-8 one).
bool pureAscii(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool isPinText(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() == 0 || c.unicode() >= 0x80 ||
            std::strchr(kPinCharacters, static_cast<char>(c.unicode())) == nullptr) {
            return false;
        }
    }
    return true;
}

std::optional<QString> VOKTTextFieldFormatter::stringForObjectValue(
    const std::optional<QString>& object) const {
    return object;
}

bool VOKTTextFieldFormatter::getObjectValue(QString& object, const QString& string) const {
    object = string;
    return true;
}

bool VOKTTextFieldFormatter::isPartialStringValid(const QString& proposed,
                                                  std::int64_t proposedSelectionLocation,
                                                  const QString& original) const {
    const std::int64_t p = proposed.size();
    const std::int64_t o = original.size();
    if (proposedSelectionLocation < p) {
        return false;  // the insertion point must stay at the end
    }
    if (!pureAscii(proposed) || p > maxLength_ || !pureAscii(original)) {
        return false;
    }
    if (p == o - 1) {
        return true;  // the last character deleted
    }
    if (p == o + 1) {
        return isPinText(proposed.mid(static_cast<qsizetype>(o)));
    }
    return false;
}

VOKTWindow::VOKTWindow(QWidget* parent) : QDialog(parent) {}

VOKTWindow::~VOKTWindow() = default;

void VOKTWindow::showEvent(QShowEvent* event) {
    // Events reach the native window before any widget sees them (and before a click moves the
    // focus), as at a window-level dispatch.
    if (QWindow* handle = windowHandle()) {
        handle->installEventFilter(this);
    }
    QDialog::showEvent(event);
}

bool VOKTWindow::secureFieldEditing() const {
    const auto* field = qobject_cast<const QLineEdit*>(focusWidget());
    return field != nullptr && field->echoMode() != QLineEdit::Normal;
}

bool VOKTWindow::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == windowHandle() &&
        (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) &&
        static_cast<QMouseEvent*>(event)->button() == Qt::RightButton && secureFieldEditing()) {
        return true;  // dropped; no context menu follows either
    }
    return QDialog::eventFilter(watched, event);
}
