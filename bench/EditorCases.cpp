// The editor's figures: a key typed in a 100,000-line text, and a 10 MB paste laid out and
// painted, with the SQL colours and without them (the editor as it was before them).
#include "Bench.h"

#include "platform/Memo.h"
#include "platform/SqlHighlighter.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QTextBlock>
#include <QTextCursor>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace bench {
namespace {

constexpr int typingLines = 100000;
// 10 * 1,048,576 = 10,485,760. It is compared with QString::size, which counts UTF-16 units, one
// for each character of these lines.
constexpr qsizetype pasteBytes = qsizetype(10) << 20;

// A line of the SQL a user keeps in the editor: keywords, literals, a marker, comments.
QString sqlLine(int number)
{
    return QStringLiteral("SELECT id, name FROM goods WHERE id = :id AND note <> 'it''s' /* %1 */ -- line %2")
        .arg(number % 97)
        .arg(number);
}

// Never returns, so typing and paste end the process here. The flush is needed because _Exit need
// not write out buffered output.
[[noreturn]] void finishEditor(const QJsonObject &result)
{
    const QByteArray line = QJsonDocument(result).toJson(QJsonDocument::Compact);
    std::fprintf(stdout, "%s%s\n", resultMarker, line.constData());
    std::fflush(stdout);
    std::_Exit(result.contains(QStringLiteral("error")) ? 1 : 0);
}

std::unique_ptr<TMemo> shownEditor(bool isHighlighted)
{
    auto memo = std::make_unique<TMemo>();
    if (!isHighlighted)
        delete memo->findChild<SqlHighlighter *>();
    memo->resize(800, 400);
    memo->show();
    QApplication::processEvents();
    return memo;
}

// Until the change is on the screen: the pending layout and paint done.
void settle(TMemo &memo)
{
    // The first round of events runs the work the change has queued, repaint draws at once instead
    // of waiting for an update, and the second round handles whatever those two have queued in
    // turn.
    QApplication::processEvents();
    memo.viewport()->repaint();
    QApplication::processEvents();
}

void typing(const QJsonObject &params)
{
    const std::unique_ptr<TMemo> memo = shownEditor(params.value(QStringLiteral("highlighted")).toBool());
    QString text;
    for (int i = 0; i < typingLines; ++i)
        text += sqlLine(i) + QLatin1Char('\n');
    memo->setPlainText(text);
    memo->setTextCursor(QTextCursor(memo->document()->findBlockByNumber(typingLines / 2)));
    memo->ensureCursorVisible();
    settle(*memo);

    // A quote among the keys: every line below it reads on from inside a literal.
    const QString keys = QStringLiteral("x = 'a b' + 12 -- c, :p");
    QList<double> times;
    for (int round = 0; round < 4; ++round) {
        for (const QChar key : keys) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(key));
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(key));
            const qint64 start = monotonicNs();
            QApplication::sendEvent(memo.get(), &press);
            QApplication::sendEvent(memo.get(), &release);
            settle(*memo);
            times << double(monotonicNs() - start) / 1e6;
        }
    }
    std::sort(times.begin(), times.end());
    finishEditor({{QStringLiteral("medianMs"), times.at(times.size() / 2)}, {QStringLiteral("maxMs"), times.last()}});
}

void paste(const QJsonObject &params)
{
    const std::unique_ptr<TMemo> memo = shownEditor(params.value(QStringLiteral("highlighted")).toBool());
    const bool isOneLine = params.value(QStringLiteral("oneLine")).toBool();
    QString text;
    // The loop stops with the first line that reaches the limit, so the text runs over by less
    // than one line. The extra 200 units hold that without another allocation.
    text.reserve(pasteBytes + 200);
    for (int i = 0; text.size() < pasteBytes; ++i)
        text += sqlLine(i) + (isOneLine ? QLatin1Char(' ') : QLatin1Char('\n'));
    QApplication::clipboard()->setText(text);
    const qint64 start = monotonicNs();
    memo->paste();
    settle(*memo);
    const qint64 end = monotonicNs();
    // A paste that did nothing would look very fast, so the document must hold at least as many
    // characters as were asked for.
    if (memo->document()->characterCount() < pasteBytes)
        finishEditor({{QStringLiteral("error"), QStringLiteral("the paste did not arrive")}});
    finishEditor({{QStringLiteral("ms"), double(end - start) / 1e6}});
}

QString ms(double value)
{
    // NaN stands for a failed measurement. Values from 100 up lose their decimals: 123.4 becomes
    // "123 ms", 12.34 becomes "12.3 ms".
    return qIsNaN(value) ? QStringLiteral("failed") : QStringLiteral("%1 ms").arg(value, 0, 'f', value >= 100 ? 0 : 1);
}

}  // namespace

int runEditorCase(const QString &name, const QJsonObject &params)
{
    static int argc = 1;
    static char programName[] = "kvbench";
    static char *argv[] = {programName, nullptr};
    QApplication application(argc, argv);
    if (name == QStringLiteral("editor-typing"))
        typing(params);
    if (name == QStringLiteral("editor-paste"))
        paste(params);
    // typing and paste do not return, so only an unknown name gets here.
    finishEditor({{QStringLiteral("error"), QStringLiteral("unknown case ") + name}});
}

QList<TableRow> measureEditor(int runs)
{
    QList<TableRow> rows;
    const QJsonObject coloured{{QStringLiteral("highlighted"), true}};
    const QJsonObject plain{{QStringLiteral("highlighted"), false}};
    const QList<Figures> typed = medianOfTurns(
        QStringLiteral("editor: typing in 100,000 lines"), runs,
        {childRun(QStringLiteral("editor-typing"), coloured), childRun(QStringLiteral("editor-typing"), plain)});
    rows << TableRow{QStringLiteral("(l) a key typed in 100,000 lines, median"), ms(typed[0]["medianMs"]),
                     QStringLiteral("without colours %1").arg(ms(typed[1]["medianMs"])),
                     pairedRatio(typed[0], "medianMs", typed[1], "medianMs"), QStringLiteral("< 16 ms")};
    rows << TableRow{QStringLiteral("(l) a key typed in 100,000 lines, slowest"), ms(typed[0]["maxMs"]),
                     QStringLiteral("without colours %1").arg(ms(typed[1]["maxMs"])),
                     pairedRatio(typed[0], "maxMs", typed[1], "maxMs"), QStringLiteral("< 16 ms")};
    for (const bool isOneLine : {false, true}) {
        QJsonObject withColours = coloured;
        QJsonObject without = plain;
        withColours.insert(QStringLiteral("oneLine"), isOneLine);
        without.insert(QStringLiteral("oneLine"), isOneLine);
        const QString shape = isOneLine ? QStringLiteral("on one line") : QStringLiteral("of 100-character lines");
        const QList<Figures> pasted = medianOfTurns(
            QStringLiteral("editor: a 10 MB paste %1").arg(shape), runs,
            {childRun(QStringLiteral("editor-paste"), withColours), childRun(QStringLiteral("editor-paste"), without)});
        rows << TableRow{QStringLiteral("(l) a 10 MB paste %1 → painted").arg(shape), ms(pasted[0]["ms"]),
                         QStringLiteral("without colours %1").arg(ms(pasted[1]["ms"])),
                         pairedRatio(pasted[0], "ms", pasted[1], "ms"), QStringLiteral("≤ 1.5")};
    }
    return rows;
}

}  // namespace bench
