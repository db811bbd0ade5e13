// Links every helper and the resources into a Windows executable, so the cross build proves
// they compile and link; the installer test installs it as palomir.exe and runs it under Wine.
#include "win32_helpers.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    palomir::win32::attachConsole();
    palomir::win32::ComApartment com;
    HWND window = GetConsoleWindow();
    palomir::win32::enableNonClientDpiScaling(window);
    palomir::win32::applyTitleBarTheme(window);
    palomir::win32::followSystemTheme(reinterpret_cast<std::uintptr_t>(window));
    return palomir::win32::isThemeChangeMessage(WM_SETTINGCHANGE) ? 0 : 1;
}
