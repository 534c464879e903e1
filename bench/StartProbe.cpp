// Preloaded into a program: when the first top-level window has finished its first paint, prints
// the monotonic clock in nanoseconds after "KVBENCH_FIRST_PAINT ", then the window's class, and
// ends the process at once.
// The same probe serves every program compared, so both are timed the same way.
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

class FirstPaintProbe : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_isArmed && event->type() == QEvent::Paint && watched->isWidgetType()) {
            QWidget *window = static_cast<QWidget *>(watched)->window();
            if (window->windowType() == Qt::Window && window->isVisible()) {
                m_isArmed = true;
                // A zero timer runs once the paint of the whole window has ended.
                QTimer::singleShot(0, this, [window] {
                    timespec now{};
                    clock_gettime(CLOCK_MONOTONIC, &now);
                    // The window's class after the time, to see which window it was.
                    std::printf("KVBENCH_FIRST_PAINT %lld %s\n",
                                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                                window->metaObject()->className());
                    std::fflush(stdout);
                    _exit(0);
                });
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_isArmed = false;
};

void installProbe()
{
    QCoreApplication *application = QCoreApplication::instance();
    application->installEventFilter(new FirstPaintProbe(application));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installProbe)
