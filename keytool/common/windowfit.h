// How the product's windows fit their texts and order their buttons: shared by the app, the
// module's dialog helper and the tip app, so that all of them look the same on one desktop.
#pragma once

#include <QFontMetrics>
#include <QString>

class QDialogButtonBox;
class QMessageBox;
class QPushButton;

namespace windowfit {

// The width a top-level window needs for its title bar to show `title` whole: the title in a bold
// title-bar font, with room on both sides for a window manager's icon and buttons (some centre the
// title between them).
int titleBarWidth(const QString& title);

// Makes an alert at least titleBarWidth() of its title wide. Qt sizes an alert to its texts and
// leaves only 50 px beside the title, less than a title bar's buttons take.
void fitToTitle(QMessageBox& alert);

// `text` with its lines broken after punctuation (，。；：！？、) or at spaces, each line at most
// `width` wide where the text allows: a line never breaks inside a word, as a label's own wrapping
// of Chinese text does. A phrase wider than `width` stays whole on a line of its own. Line feeds
// already in the text are kept.
QString phraseLines(const QString& text, const QFontMetrics& metrics, int width);

// Moves the two buttons, where `accept` stands in its window's layout, into a button box, which
// orders them as the platform's dialogs do (the running style's button layout: OK before Cancel
// on Windows and KDE, after it on GNOME and macOS). The buttons keep their names, texts and
// signals. Null when `accept` is in no layout.
QDialogButtonBox* arrangeButtons(QPushButton* accept, QPushButton* reject);

}  // namespace windowfit
