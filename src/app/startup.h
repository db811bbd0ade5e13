#pragma once

#include <QString>

#include <memory>

class QQuickView;

namespace palomir::ui {
class Dialogs;
class Messenger;
class Navigator;
class Theme;
} // namespace palomir::ui

namespace palomir::app {

class AuthGate;
class WindowScale;

// What start-up creates once for the whole run.
struct AppObjects {
    std::unique_ptr<ui::Navigator> navigator;
    std::unique_ptr<ui::Messenger> messenger;
    std::unique_ptr<ui::Dialogs> dialogs;
    std::unique_ptr<AuthGate> gate;
    std::unique_ptr<ui::Theme> theme;
    WindowScale* scale = nullptr; // owned by the view
    AppObjects();
    ~AppObjects();
};

// Runs the start-up steps in their order, each finished before the next, and shows the root
// application in the view. Answers false, with the reason in `error`, when a step fails.
bool startUp(QQuickView& view, AppObjects& objects, QString* error);

} // namespace palomir::app
