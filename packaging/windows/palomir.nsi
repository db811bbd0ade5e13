; The Windows installer. For the current user by default (no administrator needed), for every
; user with /ALLUSERS; /D=DIR (last) picks the folder. /S runs it silently. The in-program update
; starts it with /VERYSILENT /NORESTART: the first means /S, the second is accepted and changes
; nothing (it never restarts the machine). Without /ALLUSERS or /CURRENTUSER an update goes where
; the program already is.
;
; Built by scripts/windows-installer: makensis -DVERSION=a.b.c.d -DSTAGE=DIR -DLISTS=DIR
; -DICON=FILE -DOUTFILE=FILE palomir.nsi, where STAGE holds what is installed (palomir.exe and
; data/ among it) and LISTS install.nsh and uninstall.nsh, the staged files one by one.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include LogicLib.nsh
!include FileFunc.nsh

!define NAME "PALOMIR"
!define PUBLISHER "PALOMIR"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\PALOMIR"
!define USER_DIR "$LOCALAPPDATA\Programs\PALOMIR"
!define ALL_USERS_DIR "$PROGRAMFILES64\PALOMIR"
!define ERROR_ELEVATION_REQUIRED 740

Name "${NAME}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "${USER_DIR}"

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles
; Every text the viewer sees is Portuguese, the installer's pages too.
LoadLanguageFile "${NSISDIR}\Contrib\Language files\PortugueseBR.nlf"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} ProductName "${NAME}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} CompanyName "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} FileDescription "Instalador do ${NAME}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} FileVersion "${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} ProductVersion "${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} LegalCopyright "${PUBLISHER}"

Var AllUsers

; Sets $AllUsers from the command line; the uninstaller is told by its own command line.
!macro READ_MODE UN
Function ${UN}readMode
    ${GetParameters} $R0
    StrCpy $AllUsers 0
    ClearErrors
    ${GetOptions} $R0 "/ALLUSERS" $R1
    ${IfNot} ${Errors}
        StrCpy $AllUsers 1
    ${EndIf}
    ClearErrors
    ${GetOptions} $R0 "/VERYSILENT" $R1
    ${IfNot} ${Errors}
        SetSilent silent
    ${EndIf}
FunctionEnd

; Everything for all users needs an administrator: refuse plainly rather than half-install.
Function ${UN}enterMode
    ${If} $AllUsers == 1
        UserInfo::GetAccountType
        Pop $R1
        ${If} $R1 != "Admin"
            MessageBox MB_ICONSTOP "Instalar para todos os usuários exige um administrador." /SD IDOK
            SetErrorLevel ${ERROR_ELEVATION_REQUIRED}
            Quit
        ${EndIf}
        SetShellVarContext all
    ${Else}
        SetShellVarContext current
    ${EndIf}
FunctionEnd
!macroend
!insertmacro READ_MODE ""
!insertmacro READ_MODE "un."

Function .onInit
    Call readMode
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/CURRENTUSER" $R1
    ${If} ${Errors}
    ${AndIf} $AllUsers == 0
        ; An update: an install for all users and none for this user means the former.
        ReadRegStr $R2 HKCU "${UNINSTALL_KEY}" "InstallLocation"
        ReadRegStr $R3 HKLM "${UNINSTALL_KEY}" "InstallLocation"
        ${If} $R2 == ""
        ${AndIf} $R3 != ""
            StrCpy $AllUsers 1
        ${EndIf}
    ${EndIf}
    ; /D= has set $INSTDIR already; otherwise the folder of an earlier install, or the default.
    ${If} $INSTDIR == "${USER_DIR}"
        ${If} $AllUsers == 1
            ReadRegStr $R2 HKLM "${UNINSTALL_KEY}" "InstallLocation"
            StrCpy $INSTDIR "${ALL_USERS_DIR}"
        ${Else}
            ReadRegStr $R2 HKCU "${UNINSTALL_KEY}" "InstallLocation"
        ${EndIf}
        ${If} $R2 != ""
            StrCpy $INSTDIR $R2
        ${EndIf}
    ${EndIf}
    Call enterMode
FunctionEnd

; The program ends itself before its update starts this, but may hold its files a moment longer.
Function waitForProgram
    StrCpy $R5 0
    ${DoWhile} $R5 < 40
        ${IfNot} ${FileExists} "$INSTDIR\palomir.exe"
            Return
        ${EndIf}
        ClearErrors
        FileOpen $R6 "$INSTDIR\palomir.exe" a
        ${IfNot} ${Errors}
            FileClose $R6
            Return
        ${EndIf}
        Sleep 250
        IntOp $R5 $R5 + 1
    ${Loop}
FunctionEnd

Section
    Call waitForProgram
    !include "${LISTS}\install.nsh"
    SetOutPath "$INSTDIR"

    ${If} $AllUsers == 1
        StrCpy $R0 " /ALLUSERS"
    ${Else}
        StrCpy $R0 ""
    ${EndIf}
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\palomir.exe"

    ; SHCTX is HKLM for all users, HKCU otherwise.
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\palomir.exe"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"$R0'
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe"$R0 /S'
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $R1 $R2 $R3
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $R1
SectionEnd

Function un.onInit
    Call un.readMode
    Call un.enterMode
FunctionEnd

; Removes exactly what the installer wrote; the folder goes only when nothing else is left in it.
Section "Uninstall"
    Delete "$SMPROGRAMS\${NAME}.lnk"
    DeleteRegKey SHCTX "${UNINSTALL_KEY}"
    !include "${LISTS}\uninstall.nsh"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
SectionEnd
