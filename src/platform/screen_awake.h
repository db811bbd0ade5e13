#pragma once

namespace palomir {

// Keeps the display from dimming or sleeping while at least one holder asks for it.
class ScreenAwake {
public:
    static void hold();
    static void release();
    static int holders();
};

} // namespace palomir
