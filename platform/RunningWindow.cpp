// The small window of a running command: what it waits for, how long, and what Esc does.
#include "platform/Running.h"

#include "platform/RunningState.h"

#include <QLocale>
#include <QWidget>

namespace running::detail {

namespace {

QString elapsedText(const QElapsedTimer &elapsed)
{
    return QString::number(elapsed.elapsed() / 1000);
}

}  // namespace

void updateWindow(Run &run)
{
    if (!run.window)
        return;
    QString text;
    if (isUndoing(run) && run.cutReason == CutReason::None) {
        text = QStringLiteral("Сервер скасовує зміни запиту: %1 с.\nEsc — розірвати з'єднання.")
                   .arg(elapsedText(run.sinceCancel));
    } else if (run.phase.load() == JobWaiting && run.link->isHeldByStop()) {
        text = QStringLiteral("Попередній запит ще зупиняється: %1 с.\nEsc — розірвати з'єднання.")
                   .arg(elapsedText(run.elapsed));
    } else if (run.isCancelled) {
        text = run.options->isReadingRows ? QStringLiteral("Читання рядків зупиняється…")
                                          : QStringLiteral("Запит скасовується…");
    } else if (run.options->isConnecting) {
        text = QStringLiteral("З'єднання з сервером бази даних: %1 с.\nEsc — скасувати.").arg(elapsedText(run.elapsed));
    } else if (run.options->isReadingRows) {
        const qint64 rows = run.options->rowsRead ? run.options->rowsRead() : 0;
        text = QStringLiteral("Отримано рядків: %1 (%2 с).\nEsc — зупинити.")
                   .arg(QLocale().toString(rows), elapsedText(run.elapsed));
    } else {
        text = QStringLiteral("Запит виконується: %1 с.\nEsc — скасувати.").arg(elapsedText(run.elapsed));
    }
    run.window->setLabelText(text);
}

void showWindow(Run &run)
{
    QWidget *owner = run.options->owner ? run.options->owner->window() : nullptr;
    auto *window = new QProgressDialog(owner);
    window->setObjectName(QStringLiteral("runningWindow"));
    window->setWindowTitle(run.options->isReadingRows ? QStringLiteral("Читання рядків")
                                                      : QStringLiteral("Виконання запиту"));
    window->setCancelButtonText(run.options->isReadingRows ? QStringLiteral("Зупинити") : QStringLiteral("Скасувати"));
    window->setRange(0, 0);  // how long it takes is not known
    window->setAutoClose(false);
    window->setAutoReset(false);
    window->setMinimumDuration(0);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    QObject::connect(window, &QProgressDialog::canceled, window, [] { cancel(); });
    run.window = window;
    updateWindow(run);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace running::detail
