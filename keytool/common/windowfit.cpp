#include "keytool/common/windowfit.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QStringList>
#include <algorithm>
#include <memory>

namespace windowfit {

namespace {

// What a title bar holds beside its title on each side, at most: an icon and three buttons.
constexpr int kTitleBarControls = 4;

// The box layout in `layout` (or below it) that holds `widget`.
QBoxLayout* rowHolding(QLayout* layout, QWidget* widget) {
    if (layout == nullptr) {
        return nullptr;
    }
    if (layout->indexOf(widget) >= 0) {
        return qobject_cast<QBoxLayout*>(layout);
    }
    for (int i = 0; i < layout->count(); ++i) {
        if (QBoxLayout* row = rowHolding(layout->itemAt(i)->layout(), widget)) {
            return row;
        }
    }
    return nullptr;
}

QString withoutTrailingSpaces(QString line) {
    while (line.endsWith(QLatin1Char(' '))) {
        line.chop(1);
    }
    return line;
}

}  // namespace

int titleBarWidth(const QString& title) {
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const QFontMetrics metrics(font);
    // A control is about as wide as the bar is high.
    const int control = metrics.height() + 8;
    return metrics.horizontalAdvance(title) + 2 * kTitleBarControls * control;
}

void fitToTitle(QMessageBox& alert) {
    const int width = titleBarWidth(alert.windowTitle());
    auto* grid = qobject_cast<QGridLayout*>(alert.layout());
    if (grid == nullptr) {
        alert.setMinimumWidth(width);
        return;
    }
    // The alert fixes its size from its layout's minimum as it is shown: a spacer row across the
    // grid raises that minimum. The grid is rebuilt when texts or the icon change, so this comes
    // after them.
    const QMargins margins = grid->contentsMargins();
    auto spacer = std::make_unique<QSpacerItem>(width - margins.left() - margins.right(), 0,
                                                QSizePolicy::Fixed, QSizePolicy::Minimum);
    grid->addItem(spacer.release(), grid->rowCount(), 0, 1, grid->columnCount());
}

QString phraseLines(const QString& text, const QFontMetrics& metrics, int width) {
    static const QString kBreakAfter = QStringLiteral("，。；：！？、");
    QStringList lines;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QStringList phrases;
        QString phrase;
        for (const QChar c : paragraph) {
            phrase += c;
            if (kBreakAfter.contains(c) || c == QLatin1Char(' ')) {
                phrases << phrase;
                phrase.clear();
            }
        }
        if (!phrase.isEmpty() || phrases.isEmpty()) {
            phrases << phrase;
        }
        QString line;
        for (const QString& next : phrases) {
            if (!line.isEmpty() && metrics.horizontalAdvance(withoutTrailingSpaces(line + next)) > width) {
                lines << withoutTrailingSpaces(line);
                line.clear();
            }
            line += next;
        }
        lines << withoutTrailingSpaces(line);
    }
    return lines.join(QLatin1Char('\n'));
}

QDialogButtonBox* arrangeButtons(QPushButton* accept, QPushButton* reject) {
    QWidget* window = accept->parentWidget();
    QBoxLayout* row = window != nullptr ? rowHolding(window->layout(), accept) : nullptr;
    if (row == nullptr) {
        return nullptr;
    }
    int at = row->indexOf(accept);
    if (const int other = row->indexOf(reject); other >= 0) {
        at = std::min(at, other);
    }
    // Adding a button reparents it, which takes it out of the row.
    auto box = std::make_unique<QDialogButtonBox>(Qt::Horizontal);
    box->addButton(accept, QDialogButtonBox::AcceptRole);
    box->addButton(reject, QDialogButtonBox::RejectRole);
    QDialogButtonBox* placed = box.get();
    row->insertWidget(at, box.release());
    return placed;
}

}  // namespace windowfit
