; Kavlink's installer: for the user who runs it (no administrator needed), into
; %LOCALAPPDATA%\Programs\Kavlink, with a Start-menu entry, an uninstaller listed in Apps and,
; when chosen, a start at log-on. Made by make_installer.sh, which defines VERSION, ICON,
; OUTFILE and the lists FILES and UNFILES of what the folder holds.
;
; Silent: Kavlink-VERSION-setup.exe /S [/StartAtLogon] [/D=FOLDER]; uninstall.exe /S.
; 64-bit, as Kavlink itself is; Wine runs it without a 32-bit part.
Target amd64-unicode
SetCompressor /SOLID lzma
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kavlink"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SETTINGS_KEY "Software\Kavlink"

Name "Kavlink ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Kavlink"
InstallDirRegKey HKCU "${SETTINGS_KEY}" "InstallDir"
BrandingText "Kavlink ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Kavlink"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Kavlink ${VERSION} setup"
VIAddVersionKey "CompanyName" "The Kavlink developers"
VIAddVersionKey "LegalCopyright" "The Kavlink developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\kavlink.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Kavlink now"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; A running Kavlink holds its files open: it is asked to be ended first. Its named mutex
; tells that it runs (SYNCHRONIZE access is enough to open it).
!macro RefuseWhileRunning
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Kavlink") p .r0'
    ${If} $0 P<> 0
        System::Call 'kernel32::CloseHandle(p r0)'
        MessageBox MB_OK|MB_ICONSTOP "Kavlink is running. End it first (Exit in its menu in the \
            notification area), then try again." /SD IDOK
        SetErrorLevel 2
        Quit
    ${EndIf}
!macroend

Section "Kavlink" SecMain
    SectionIn RO
    !include "${FILES}"
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\Kavlink.lnk" "$INSTDIR\kavlink.exe" "" "$INSTDIR\kavlink.exe" 0
    WriteRegStr HKCU "${SETTINGS_KEY}" "InstallDir" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Kavlink"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "The Kavlink developers"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kavlink.exe,0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "Start Kavlink when I log on" SecStartAtLogon
    WriteRegStr HKCU "${RUN_KEY}" "Kavlink" '"$INSTDIR\kavlink.exe"'
SectionEnd

Function .onInit
    !insertmacro RefuseWhileRunning
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/StartAtLogon" $1
    ${IfNot} ${Errors}
        !insertmacro SelectSection ${SecStartAtLogon}
    ${EndIf}
    ; Installed before with a start at log-on: kept so.
    ReadRegStr $1 HKCU "${RUN_KEY}" "Kavlink"
    ${If} $1 != ""
        !insertmacro SelectSection ${SecStartAtLogon}
    ${EndIf}
FunctionEnd

; Only what the installer put there goes; the settings (Kavlink.ini) and the debug log live in
; the application data folder and stay.
Section "Uninstall"
    !include "${UNFILES}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Kavlink.lnk"
    DeleteRegValue HKCU "${RUN_KEY}" "Kavlink"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    DeleteRegKey HKCU "${SETTINGS_KEY}"
SectionEnd

Function un.onInit
    !insertmacro RefuseWhileRunning
FunctionEnd
