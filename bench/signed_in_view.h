#pragma once

// The program's real root view, started as the program starts it and signed in with the
// account the benchmark script made: what the whole-program benchmarks measure from.
#include "app/startup.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "run_task.h"
#include "services/user_service.h"

#include <QQuickView>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>

namespace palomir::bench {

// Reads "EMAIL PASSWORD [RUNS]" (RUNS 7 when absent) and signs the view in with a profile
// chosen; false, with the reason printed, when a step fails.
inline bool startSignedIn(int argc, char** argv, QQuickView& window, app::AppObjects& objects,
                          QTemporaryDir& prefs, int& runs) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s EMAIL PASSWORD [RUNS]\n", argv[0]);
        return false;
    }
    runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(prefs.filePath("prefs.ini"), QSettings::IniFormat));
    window.setResizeMode(QQuickView::SizeRootObjectToView);
    window.resize(1280, 720);
    QString error;
    if (!app::startUp(window, objects, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return false;
    test::runTask(backend::shared().signInWithPassword(QString::fromUtf8(argv[1]),
                                                       QString::fromUtf8(argv[2])));
    auto profiles = test::runTask(ProfilesService::list());
    if (profiles.isEmpty())
        profiles << test::runTask(
            ProfilesService::create("Bench", "#E50914", false, std::nullopt, std::nullopt));
    ProfileStore::set(profiles.first());
    return true;
}

} // namespace palomir::bench
