// The module's only export, called by the host once its window exists.
#include "app/startup.h"

#include <QtGlobal>

#include <cstdio>

extern "C" Q_DECL_EXPORT bool palomir_app_main(QQuickView* view, int, const char* const*) {
    if (!view)
        return false;
    static palomir::app::AppObjects objects; // for the whole run
    QString error;
    if (palomir::app::startUp(*view, objects, &error))
        return true;
    std::fprintf(stderr, "%s\n", qPrintable(error));
    return false;
}
