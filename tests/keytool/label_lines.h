// The lines a label shows, laid out as the label lays out its text (rich or plain, wrapped at its
// width or not), for tests of where the product's windows break their texts and where a line starts.
#pragma once

#include <QLabel>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <vector>

namespace labellines {

struct Line {
    QString text;
    qreal width;
    qreal x;  // where it starts in the label
};

// The label's text laid out in `document` as the label lays it out.
inline void layOut(const QLabel* label, QTextDocument& document) {
    document.setDefaultFont(label->font());
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(label->wordWrap() ? QTextOption::WordWrap : QTextOption::ManualWrap);
    document.setDefaultTextOption(option);
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (rich) {
        document.setHtml(label->text());
    } else {
        document.setPlainText(label->text());
    }
    // As the label sets its document: no margin, its contents' width.
    document.setDocumentMargin(0);
    document.setTextWidth(label->contentsRect().width() - 2 * label->margin());
    document.size();  // lays the text out
}

inline std::vector<Line> shown(const QLabel* label) {
    QTextDocument document;
    layOut(label, document);
    std::vector<Line> lines;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            QString text = block.text().mid(line.textStart(), line.textLength());
            if (text.endsWith(QChar::LineSeparator)) {  // a <br/>: the line ends there
                text.chop(1);
            }
            lines.push_back({text, line.naturalTextWidth(), line.x()});
        }
    }
    return lines;
}

// The lines of a label that are wider than the label, or that end inside a phrase: a line break
// belongs after punctuation, as the product breaks its texts (windowfit::phraseLines), or where
// `text`, what the label was given to show, breaks its own lines. With `text` empty, every line but
// the last must end after punctuation.
inline QStringList badLines(const QLabel* label, QString text = {}) {
    static const QString kBreakAfter = QStringLiteral("，。；：！？、");
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const std::vector<Line> lines = shown(label);
    const int width = label->contentsRect().width() - 2 * label->margin();
    QStringList bad;
    qsizetype at = 0;  // where the next line starts in `text`
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i].text;
        bool authored = false;
        if (!text.isEmpty()) {
            if (text.mid(at, line.size()) != line) {
                bad << QStringLiteral("not in the text given: ") + line;
                return bad;
            }
            at += line.size();
            while (at < text.size() && text[at] == QLatin1Char(' ')) {
                ++at;
            }
            authored = at == text.size() || text[at] == QLatin1Char('\n');
            at += at < text.size() && text[at] == QLatin1Char('\n') ? 1 : 0;
        }
        const bool fits = lines[i].x + lines[i].width <= width;
        const bool endsAPhrase =
            authored || i + 1 == lines.size() || (!line.isEmpty() && kBreakAfter.contains(line.back()));
        if (!fits || !endsAPhrase) {
            bad << line;
        }
    }
    return bad;
}

// A line that carries on a paragraph of `text` (what the label was given to show) that opens with a
// bullet: where it starts, and where the text after the bullet starts on the paragraph's first line.
struct BulletWrap {
    QString text;
    qreal x;
    qreal textX;
};

inline std::vector<BulletWrap> bulletWraps(const QLabel* label, QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QTextDocument document;
    layOut(label, document);
    std::vector<BulletWrap> wraps;
    qsizetype at = 0;  // where the next line starts in `text`
    bool inBullet = false;
    qreal textX = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            QString shown = block.text().mid(line.textStart(), line.textLength());
            if (shown.endsWith(QChar::LineSeparator)) {
                shown.chop(1);
            }
            if (at == 0 || (at <= text.size() && text[at - 1] == QLatin1Char('\n'))) {
                inBullet = shown.startsWith(QChar(0x2022));
                textX = line.cursorToX(line.textStart() + 1);
            } else if (inBullet) {
                wraps.push_back({shown, line.x(), textX});
            }
            at += shown.size();
            while (at < text.size() && text[at] == QLatin1Char(' ')) {
                ++at;
            }
            at += at < text.size() && text[at] == QLatin1Char('\n') ? 1 : 0;
        }
    }
    return wraps;
}

}  // namespace labellines
