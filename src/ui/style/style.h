#pragma once

class QQmlEngine;

namespace palomir::ui {

// Puts the theme's text fields, buttons, scroll bars and menus in place of Material's own, for
// every screen and dialog the engine loads, whichever controls module the screen imports.
void installStyle(QQmlEngine& engine);

} // namespace palomir::ui
