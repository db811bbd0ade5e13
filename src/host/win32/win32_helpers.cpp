/*
 * Gives the host its Windows behaviour: a console for output, a COM apartment and a title bar that
 * matches the system theme. followSystemTheme keeps the window in a global and hooks the calling
 * thread, which must be the one that owns the window. On a theme message the hook calls
 * applyTitleBarTheme, which reads the registry afresh and hands the inverted value to DWM.
 */
#include "win32_helpers.h"

#include <dwmapi.h>
#include <objbase.h>

#include <io.h>

#include <cstdio>
#include <iostream>

namespace palomir::win32 {

namespace {
constexpr DWORD kImmersiveDarkMode = 20; // DWMWA_USE_IMMERSIVE_DARK_MODE

HWND g_themedWindow = nullptr;

LRESULT CALLBACK afterWindowProcedure(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION) {
        const auto* message = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
        // The hook sees the messages of every window on the thread, so the handle is compared
        // before the registry is read.
        if (message->hwnd == g_themedWindow && isThemeChangeMessage(message->message))
            applyTitleBarTheme(g_themedWindow);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
} // namespace

void attachConsole() {
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        FILE* f = nullptr;
        freopen_s(&f, "CONOUT$", "w", stdout);
        freopen_s(&f, "CONOUT$", "w", stderr);
        std::ios::sync_with_stdio();
        return;
    }
    if (!IsDebuggerPresent() || !AllocConsole())
        return;
    FILE* f = nullptr;
    if (freopen_s(&f, "CONOUT$", "w", stdout) != 0)
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&f, "CONOUT$", "w", stderr) != 0)
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
}

// S_FALSE, meaning COM was already initialized on this thread, counts as success and needs its own
// CoUninitialize; a failure must not be balanced by one.
ComApartment::ComApartment()
    : m_initialized(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}

ComApartment::~ComApartment() {
    if (m_initialized)
        CoUninitialize();
}

std::optional<DWORD> appsUseLightTheme() {
    DWORD value = 0;
    DWORD size = sizeof value;
    LSTATUS status = RegGetValueW(
        HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
        L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

void applyTitleBarTheme(HWND window) {
    auto light = appsUseLightTheme();
    if (!light)
        return;
    BOOL dark = *light == 0 ? TRUE : FALSE;
    DwmSetWindowAttribute(window, kImmersiveDarkMode, &dark, sizeof dark);
}

void enableNonClientDpiScaling(HWND window) {
    HMODULE user32 = GetModuleHandleW(L"User32.dll");
    if (!user32)
        return;
    using Fn = BOOL(WINAPI*)(HWND);
    // Looked up at run time, so the program still starts where User32 lacks the function.
    auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (fn)
        fn(window);
}

bool isThemeChangeMessage(UINT message) {
    return message == WM_DWMCOLORIZATIONCOLORCHANGED || message == WM_SETTINGCHANGE;
}

void followSystemTheme(std::uintptr_t window) {
    g_themedWindow = reinterpret_cast<HWND>(window);
    applyTitleBarTheme(g_themedWindow);
    // A later call only changes which window is followed; a second hook would apply the theme
    // twice for one message.
    static HHOOK hook = nullptr; // one for the run
    if (!hook)
        hook = SetWindowsHookExW(WH_CALLWNDPROCRET, afterWindowProcedure, nullptr,
                                 GetCurrentThreadId());
}

} // namespace palomir::win32
