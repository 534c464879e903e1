// Preloaded into a program: when the first top-level window has finished its first paint, prints
// "KVBENCH_FIRST_PAINT " with the monotonic clock in nanoseconds, the window's class, the clock
// when the libraries were loaded and when the application object was made; then ends the process
// at once.
// The same probe serves every program compared, so both are timed the same way.
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

long long monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// When the libraries had been loaded (this library's initialisation runs just before main) and
// when the application object was made.
const long long loadedAt = monotonicNs();
long long applicationAt = 0;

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
                    const long long paintedAt = monotonicNs();
                    // The window's class after the time, to see which window it was, then the
                    // earlier moments.
                    std::printf("KVBENCH_FIRST_PAINT %lld %s %lld %lld\n", paintedAt, window->metaObject()->className(),
                                loadedAt, applicationAt);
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
    applicationAt = monotonicNs();
    QCoreApplication *application = QCoreApplication::instance();
    application->installEventFilter(new FirstPaintProbe(application));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(installProbe)
