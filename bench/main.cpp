#include "Bench.h"

#include <QJsonDocument>

#include <cstdio>

// kvbench [--build-dir DIR] [--data-dir DIR] [--runs N] [--runs-10m N] [--quick-runs N] [--qt-10m]
//         [--no-servers] [--no-10m] [--editor-only]
// kvbench --round-trips [--quick-runs N]   (only the servers' round trips over a slow link)
// kvbench --case NAME --params JSON   (one measurement; the suite starts these itself)
int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const qsizetype caseAt = arguments.indexOf(QStringLiteral("--case"));
    if (caseAt >= 0) {
        const qsizetype paramsAt = arguments.indexOf(QStringLiteral("--params"));
        if (caseAt + 1 >= arguments.size() || paramsAt < 0 || paramsAt + 1 >= arguments.size()) {
            std::fprintf(stderr, "usage: kvbench --case NAME --params JSON\n");
            return 2;
        }
        const QJsonObject params = QJsonDocument::fromJson(arguments.at(paramsAt + 1).toUtf8()).object();
        return bench::runCase(arguments.at(caseAt + 1), params);
    }
    if (arguments.contains(QStringLiteral("--round-trips")))
        return bench::runRoundTrips(arguments);
    return bench::runSuite(arguments);
}
