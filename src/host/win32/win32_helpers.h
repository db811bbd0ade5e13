#pragma once

// Every Windows-only piece of the host, in plain Win32 so the cross build compiles all of it:
// console, COM, title-bar theme and non-client DPI scaling.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <optional>

namespace palomir::win32 {

// Attaches to the console of the process that started the program, so that a start from a
// command prompt prints there; under a debugger without one, opens a new console.
void attachConsole();

// COM for the main thread as a single-threaded apartment, for the life of the object.
class ComApartment {
public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool m_initialized;
};

// HKCU\...\Themes\Personalize\AppsUseLightTheme, or nothing when it cannot be read.
std::optional<DWORD> appsUseLightTheme();

// Dark title bar when the system theme is dark; left alone when the theme cannot be read.
void applyTitleBarTheme(HWND window);

// Switches on non-client DPI scaling where the system offers it (call while creating the window).
void enableNonClientDpiScaling(HWND window);

// Messages after which the title bar follows the system theme again.
bool isThemeChangeMessage(UINT message);

// Applies the title-bar theme to the main window now, and again after every change of the system
// theme (a hook on this thread sees the window's messages once its own procedure has run).
void followSystemTheme(std::uintptr_t window);

} // namespace palomir::win32
