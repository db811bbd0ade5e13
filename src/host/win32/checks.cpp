// Runs the Win32 pieces for real (under Wine on Linux) and prints one line per check: "ok:",
// "FAILED:" or "skipped:" with the reason. Exit status is the number of failures.
#include "platform/win32/code_signature.h"
#include "platform/win32/display_request.h"
#include "version.rc.h"
#include "win32_helpers.h"

#include <dwmapi.h>
#include <softpub.h>
#include <wintrust.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

int g_failures = 0;

// Prints and counts but never ends the run: whatever follows a failed check still executes. A step
// that depends on an earlier result therefore has to return by itself, as checkVersionResource
// does when the version block cannot be read.
void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok)
        ++g_failures;
}

void skipped(const char* why) {
    std::printf("skipped: %s\n", why);
}

std::wstring ownPath() {
    std::wstring path(MAX_PATH, L'\0');
    // GetModuleFileNameW answers with the number of characters it wrote, without the terminator.
    // Cutting the buffer to that drops the trailing zeros, behind which checkCodeSignature would
    // otherwise append its suffix.
    path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
    return path;
}

void checkVersionResource() {
    const auto path = ownPath();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    std::vector<BYTE> block(size);
    if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
        check(false, "the version block is read back from the executable");
        return;
    }

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The macro expands to the four comma-separated numbers of the version. MAKELONG takes the low
    // word first, so 1,2,3,4 must read back as 0x00010002 in the MS half and 0x00030004 in the LS
    // half.
    constexpr WORD parts[] = {PALOMIR_VERSION_COMMAS};
    // The query has to come first in the chain: it sets fixed, and the short circuit keeps the
    // null pointer from being read when it fails.
    check(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) &&
              fixed->dwSignature == VS_FFI_SIGNATURE &&
              fixed->dwFileVersionMS == MAKELONG(parts[1], parts[0]) &&
              fixed->dwFileVersionLS == MAKELONG(parts[3], parts[2]) &&
              fixed->dwProductVersionMS == fixed->dwFileVersionMS &&
              fixed->dwProductVersionLS == fixed->dwFileVersionLS,
          "the fixed file and product versions are the project's");

    // Readers find the strings through the translation table, as Explorer does.
    struct Translation {
        WORD language;
        WORD codePage;
    }* translation = nullptr;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &length) ||
        length < sizeof(Translation)) {
        check(false, "the version block has a translation table");
        return;
    }
    wchar_t prefix[64];
    // Four hex digits for each word: language 0x0409 with code page 0x04b0 gives
    // \StringFileInfo\040904b0\, to which text adds the name of a string.
    swprintf(prefix, 64, L"\\StringFileInfo\\%04x%04x\\", translation->language,
             translation->codePage);
    // Copies the string out of the block. A missing entry gives an empty string and so fails the
    // comparisons below.
    const auto text = [&](const wchar_t* name) -> std::wstring {
        wchar_t* value = nullptr;
        UINT chars = 0;
        const std::wstring query = prefix + std::wstring(name);
        if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value),
                            &chars) ||
            chars == 0)
            return {};
        return value;
    };
    check(text(L"ProductVersion") == L"" PALOMIR_VERSION_TEXT &&
              text(L"FileVersion") == L"" PALOMIR_VERSION_TEXT,
          "the version strings are the project's");
    check(text(L"ProductName") == L"PALOMIR" && text(L"OriginalFilename") == L"palomir.exe",
          "the product name and file name are set");
}

void checkIcon() {
    const HMODULE self = GetModuleHandleW(nullptr);
    check(FindResourceW(self, L"IDI_ICON1", MAKEINTRESOURCEW(14)) != nullptr,
          "an icon group is named IDI_ICON1");
    const HICON icon = LoadIconW(self, L"IDI_ICON1");
    ICONINFO info{};
    const bool loaded = icon && GetIconInfo(icon, &info);
    check(loaded && info.fIcon, "the window icon loads by the name IDI_ICON1");
    // GetIconInfo makes new bitmaps that belong to the caller, so they are deleted here; the icon
    // from LoadIconW is shared and is not destroyed.
    if (info.hbmColor)
        DeleteObject(info.hbmColor);
    if (info.hbmMask)
        DeleteObject(info.hbmMask);
    check(LoadIconW(self, MAKEINTRESOURCEW(101)) != nullptr, "the program's icon group 101 loads");
}

// Every DwmSetWindowAttribute call the helpers make goes through the executable's import table,
// so the checks put a recorder there: Wine accepts the request but keeps nothing to read back.
struct DwmRequest {
    HWND window;
    DWORD attribute;
    BOOL value;
};
std::vector<DwmRequest> g_requests;
decltype(&DwmSetWindowAttribute) g_realDwmSet = nullptr;

// Data of another size is recorded as -1, which is neither TRUE nor FALSE, so onlyRequest rejects
// it. The call is still passed on, so the window gets the attribute and checkTitleBarTheme can try
// to read it back.
HRESULT WINAPI recordDwmSet(HWND window, DWORD attribute, LPCVOID data, DWORD size) {
    g_requests.push_back(
        {window, attribute, size == sizeof(BOOL) ? *static_cast<const BOOL*>(data) : -1});
    return g_realDwmSet(window, attribute, data, size);
}

// Finds the pointer through which the executable calls an imported function, by walking the import
// directory of the loaded image. Offsets in these tables count from the image base. Gives null
// when the function is not imported by name from that library.
void** importSlot(const char* library, const char* function) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const auto& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name; ++entry) {
        if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), library) != 0)
            continue;
        // Two parallel arrays: the first still leads to the names, the second was filled by the
        // loader with the real addresses. They are stepped together, so a match at index 3 of the
        // names gives slot 3.
        auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; name->u1.AddressOfData; ++name, ++slot) {
            // An import by ordinal has no name, and its value would be misread as an offset.
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal))
                continue;
            const auto* byName =
                reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
                return reinterpret_cast<void**>(&slot->u1.Function);
        }
    }
    return nullptr;
}

// Puts recordDwmSet into the import slot, which is made writable for that moment. The old pointer
// is saved first because the recorder calls through it; for the same reason this runs once, as a
// second call would save the recorder itself.
bool recordDwmRequests() {
    void** slot = importSlot("dwmapi.dll", "DwmSetWindowAttribute");
    DWORD protection = 0;
    if (!slot || !VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection))
        return false;
    g_realDwmSet = reinterpret_cast<decltype(g_realDwmSet)>(*slot);
    *slot = reinterpret_cast<void*>(&recordDwmSet);
    VirtualProtect(slot, sizeof *slot, protection, &protection);
    return true;
}

constexpr wchar_t kPersonalize[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr DWORD kDarkMode = 20; // DWMWA_USE_IMMERSIVE_DARK_MODE

// Writes AppsUseLightTheme: a DWORD, a string (a value of the wrong type), or nothing.
enum class Theme { Light, Dark, Text, Absent };
void setTheme(Theme theme) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, kPersonalize, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                    nullptr);
    if (theme == Theme::Absent) {
        RegDeleteValueW(key, L"AppsUseLightTheme");
    } else if (theme == Theme::Text) {
        // The character 0 and its terminator take four bytes, as many as a DWORD, so it is the
        // type and not the size that sets this value apart.
        RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"0"),
                       2 * sizeof(wchar_t));
    } else {
        const DWORD value = theme == Theme::Light ? 1 : 0;
        RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    RegCloseKey(key);
}

// True for exactly one recorded request with the right window, attribute and flag. No request and
// a repeated one both fail, so g_requests has to be cleared before each step that is judged by it.
bool onlyRequest(HWND window, BOOL dark) {
    return g_requests.size() == 1 && g_requests[0].window == window &&
           g_requests[0].attribute == kDarkMode && g_requests[0].value == dark;
}

LRESULT CALLBACK plainProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND makeWindow() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = plainProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hIcon = LoadIconW(windowClass.hInstance, L"IDI_ICON1");
    windowClass.lpszClassName = L"palomir_checks";
    RegisterClassW(&windowClass);
    return CreateWindowExW(0, windowClass.lpszClassName, L"checks", WS_OVERLAPPEDWINDOW, 0, 0, 200,
                           100, nullptr, nullptr, windowClass.hInstance, nullptr);
}

void checkTitleBarTheme() {
    if (!recordDwmRequests()) {
        check(false, "DwmSetWindowAttribute is imported by the executable");
        return;
    }
    const HWND window = makeWindow();
    if (!window) {
        skipped("no window can be made (no display), the title-bar checks need one");
        return;
    }

    struct Case {
        Theme theme;
        std::optional<DWORD> read;
        std::optional<BOOL> dark; // nothing: the title bar is left alone
        const char* what;
    };
    const Case cases[] = {
        {Theme::Dark, 0, TRUE, "a dark system theme asks for a dark title bar"},
        {Theme::Light, 1, FALSE, "a light system theme asks for a light title bar"},
        {Theme::Absent, std::nullopt, std::nullopt, "no theme value leaves the title bar alone"},
        {Theme::Text, std::nullopt, std::nullopt,
         "a theme value of the wrong type leaves the title bar alone"},
    };
    for (const auto& c : cases) {
        setTheme(c.theme);
        g_requests.clear();
        palomir::win32::applyTitleBarTheme(window);
        // The reader must give the value as stored, and the request must be its inverse: 0 is
        // read, TRUE is asked for. Where dark is empty, even a request for a light title bar is a
        // failure.
        check(palomir::win32::appsUseLightTheme() == c.read &&
                  (c.dark ? onlyRequest(window, *c.dark) : g_requests.empty()),
              c.what);
    }

    BOOL dark = FALSE;
    setTheme(Theme::Dark);
    palomir::win32::applyTitleBarTheme(window);
    if (SUCCEEDED(DwmGetWindowAttribute(window, kDarkMode, &dark, sizeof dark)))
        check(dark == TRUE, "the window reports the dark title bar");
    else
        skipped("Wine does not report DWMWA_USE_IMMERSIVE_DARK_MODE back (DwmGetWindowAttribute)");

    // The theme changes while the program runs: the hook re-applies it after the window's
    // procedure has seen the change, and ignores other messages.
    setTheme(Theme::Light);
    g_requests.clear();
    palomir::win32::followSystemTheme(reinterpret_cast<std::uintptr_t>(window));
    check(onlyRequest(window, FALSE), "following the theme applies it at once");
    setTheme(Theme::Dark);
    g_requests.clear();
    // SendMessageW to a window of the same thread runs its procedure directly, and the hook with
    // it, so the request is already recorded when the call returns. The registry went from light
    // to dark just before, so TRUE shows that the value was read anew.
    SendMessageW(window, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
    check(onlyRequest(window, TRUE), "a theme change re-applies the title bar");
    g_requests.clear();
    SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"renamed"));
    check(g_requests.empty(), "other messages leave the title bar alone");

    setTheme(Theme::Absent);
    DestroyWindow(window);
}

// SetThreadExecutionState answers with the state that was set before, so each check sets a state
// itself and judges keepDisplayOn by the return value. The state belongs to the calling thread, so
// all four calls are made on this one.
void checkDisplayRequest() {
    constexpr EXECUTION_STATE awake = ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED;
    palomir::win32::keepDisplayOn(true);
    check(SetThreadExecutionState(awake) == awake,
          "keeping the display on asks for display and system");
    palomir::win32::keepDisplayOn(false);
    check(SetThreadExecutionState(ES_CONTINUOUS) == ES_CONTINUOUS,
          "clearing the request leaves nothing asked for");
}

// WinVerifyTrust's own answer for a file, without revocation checks (nothing is online here).
LONG trustStatus(const std::wstring& file) {
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = file.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const auto window = static_cast<HWND>(INVALID_HANDLE_VALUE);
    const LONG status = WinVerifyTrust(window, &action, &data);
    // Verification leaves state behind that a second call with CLOSE frees. It must get the same
    // data, which carries the state's handle. Its own result is ignored, so the verdict returned
    // is that of the first call.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(window, &action, &data);
    return status;
}

// `signedCopy`: this program signed with a self-made certificate whose subject is PALOMIR;
// `tamperedCopy`: the same with one byte of code changed after signing.
void checkCodeSignature(const wchar_t* signedCopy, const wchar_t* tamperedCopy) {
    using palomir::win32::signedBy;
    const auto path = ownPath();
    // The verifier itself must have run and found no signature, not failed on the way.
    check(trustStatus(path) == TRUST_E_NOSIGNATURE,
          "the verifier finds no signature on an unsigned file");
    check(!signedBy(path, L"PALOMIR"), "an unsigned installer is refused");
    check(!signedBy(path, L""), "no publisher refuses every file");
    check(!signedBy(path + L".missing", L"PALOMIR"), "a missing file is refused");

    if (!signedCopy || !tamperedCopy) {
        skipped("no signed copies were given (osslsigncode missing): the signed cases are not run");
        return;
    }
    // The status shows that the changed byte is what the verifier objects to, so the refusal is
    // not owed to the self-made certificate alone.
    check(trustStatus(tamperedCopy) == TRUST_E_BAD_DIGEST && !signedBy(tamperedCopy, L"PALOMIR"),
          "a signed file changed after signing is refused");
    const bool underWine =
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (underWine && trustStatus(signedCopy) == ERROR_SUCCESS) {
        skipped("Wine's WinVerifyTrust trusts a certificate no root vouches for: the "
                "untrusted-signer refusal is for Windows to show");
        // Since Wine lets the chain through, the publisher comparison is what decides.
        check(signedBy(signedCopy, L"PALOMIR"), "the signer's name is read from its certificate");
        // One name extends the real subject and the other is its beginning, so a comparison by
        // prefix in either direction would be caught.
        check(!signedBy(signedCopy, L"PALOMIR Other") && !signedBy(signedCopy, L"PALOMI"),
              "a file signed by another publisher is refused");
    } else {
        check(!signedBy(signedCopy, L"PALOMIR"),
              "a file signed by a certificate no root vouches for is refused");
    }
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    checkVersionResource();
    checkIcon();
    checkTitleBarTheme();
    checkDisplayRequest();
    // The copies are passed on only as a pair: with one argument argc is 2, both pointers are null
    // and the signed cases are skipped.
    checkCodeSignature(argc > 2 ? argv[1] : nullptr, argc > 2 ? argv[2] : nullptr);
    std::printf("%d failed\n", g_failures);
    return g_failures;
}
