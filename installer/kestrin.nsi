; The Windows installer, built on Linux by scripts/package-windows.sh:
;   makensis -DVERSION=x.y.z -DBUILD_DIR=<build/windows> -DOUT_FILE=<setup.exe> installer/kestrin.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin  ; Program Files, firewall rules and Apps & features need it

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef BUILD_DIR
  !error "BUILD_DIR is not defined"
!endif

!define PRODUCT "Kestrin"
!define PUBLISHER "Kestrin"
!define AGENT_EXE "kestrin-agent.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrin"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The agent reads and writes the same value from its settings menu.
!define RUN_VALUE "Kestrin"
!define RULE_TCP "Kestrin agent (TCP)"
!define RULE_UDP "Kestrin agent (UDP discovery)"
!define WINDOW_CLASS "KestrinControlCenter"
!define EXIT_ITEM 206  ; the tray menu's Exit: the agent ends as if the user chose it

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\Kestrin"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Kestrin"

!define MUI_ICON "${SOURCE_DIR}\resources\kestrin.ico"
!define MUI_UNICON "${SOURCE_DIR}\resources\kestrin.ico"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${AGENT_EXE}"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString SecProgram ${LANG_ENGLISH} "Kestrin agent"
LangString SecProgram ${LANG_SIMPCHINESE} "Kestrin 代理程序"
LangString SecSignIn ${LANG_ENGLISH} "Start Kestrin at sign-in"
LangString SecSignIn ${LANG_SIMPCHINESE} "登录时启动 Kestrin"
LangString SecRemoveData ${LANG_ENGLISH} "Also remove paired devices and settings"
LangString SecRemoveData ${LANG_SIMPCHINESE} "同时删除已配对设备和设置"
LangString FirewallOk ${LANG_ENGLISH} "Windows Firewall: Kestrin may receive connections on private and domain networks."
LangString FirewallOk ${LANG_SIMPCHINESE} "Windows 防火墙：已允许 Kestrin 在专用和域网络上接收连接。"
LangString FirewallFailed ${LANG_ENGLISH} "The Windows Firewall rules for Kestrin could not be added. Phones may not find or reach this PC until Kestrin is allowed through the firewall."
LangString FirewallFailed ${LANG_SIMPCHINESE} "无法添加 Kestrin 的 Windows 防火墙规则。在防火墙允许 Kestrin 之前，手机可能无法发现或连接这台电脑。"
LangString StoppingAgent ${LANG_ENGLISH} "Stopping the running Kestrin agent..."
LangString StoppingAgent ${LANG_SIMPCHINESE} "正在停止运行中的 Kestrin..."

Var Log

; A line in the details list and in $INSTDIR\install.log.
!macro LogLine text
  DetailPrint "${text}"
  ${If} $Log != ""
    FileWrite $Log "${text}$\r$\n"
  ${EndIf}
!macroend

; Asks every running agent of this session to exit, then ends those that remain (headless ones,
; other sessions'), so that their files can be replaced or removed.
!macro StopAgents un
Function ${un}StopAgents
  DetailPrint "$(StoppingAgent)"
  FindWindow $0 "${WINDOW_CLASS}"
  ${If} $0 != 0
    SendMessage $0 ${WM_COMMAND} ${EXIT_ITEM} 0 /TIMEOUT=5000
    StrCpy $1 0
    ${DoUntil} $0 == 0
      ${If} $1 >= 50  ; ten seconds
        ${Break}
      ${EndIf}
      Sleep 200
      IntOp $1 $1 + 1
      FindWindow $0 "${WINDOW_CLASS}"
    ${Loop}
  ${EndIf}
  nsExec::Exec 'taskkill /F /IM ${AGENT_EXE}'
  Pop $0
  Sleep 500
FunctionEnd
!macroend
!insertmacro StopAgents ""
!insertmacro StopAgents "un."

; The installer speaks Chinese for every Chinese Windows, as the agent does (primary language 0x04).
!macro ChooseLanguage
  System::Call 'kernel32::GetUserDefaultUILanguage() i .r0'
  IntOp $0 $0 & 0x3FF
  ${If} $0 == 4
    StrCpy $LANGUAGE ${LANG_SIMPCHINESE}
  ${Else}
    StrCpy $LANGUAGE ${LANG_ENGLISH}
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext all
  !insertmacro ChooseLanguage
FunctionEnd

Function un.onInit
  SetShellVarContext all
  !insertmacro ChooseLanguage
FunctionEnd

Section "!$(SecProgram)" SecProgramId
  SectionIn RO
  Call StopAgents
  SetOutPath "$INSTDIR"
  FileOpen $Log "$INSTDIR\install.log" w
  !insertmacro LogLine "Kestrin ${VERSION} installed in $INSTDIR"
  File "${BUILD_DIR}\src\kestrin-agent.exe"
  File "${BUILD_DIR}\tools\kestrin_device\kestrin-device.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Kestrin.lnk" "$INSTDIR\${AGENT_EXE}" "" "$INSTDIR\${AGENT_EXE}" 0

  ; Apps & features.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Kestrin"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${AGENT_EXE},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; Inbound rules for the agent alone: its TCP port and the discovery datagrams, on private and
  ; domain networks. Old rules of the same name go first, so a reinstall leaves one of each.
  nsExec::Exec 'netsh advfirewall firewall delete rule name="${RULE_TCP}"'
  Pop $0
  nsExec::Exec 'netsh advfirewall firewall delete rule name="${RULE_UDP}"'
  Pop $0
  nsExec::ExecToLog 'netsh advfirewall firewall add rule name="${RULE_TCP}" dir=in action=allow program="$INSTDIR\${AGENT_EXE}" protocol=TCP profile=private,domain enable=yes'
  Pop $0
  nsExec::ExecToLog 'netsh advfirewall firewall add rule name="${RULE_UDP}" dir=in action=allow program="$INSTDIR\${AGENT_EXE}" protocol=UDP profile=private,domain enable=yes'
  Pop $1
  ${If} $0 == 0
  ${AndIf} $1 == 0
    !insertmacro LogLine "$(FirewallOk)"
  ${Else}
    !insertmacro LogLine "$(FirewallFailed) (netsh: $0, $1)"
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(FirewallFailed)" /SD IDOK
  ${EndIf}
SectionEnd

Section "$(SecSignIn)" SecSignInId
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${AGENT_EXE}" --start-minimized'
  !insertmacro LogLine "Kestrin starts at sign-in"
SectionEnd

Section "-close log"
  FileClose $Log
  StrCpy $Log ""
SectionEnd

Section "un.$(SecProgram)"
  SectionIn RO
  Call un.StopAgents
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${RULE_TCP}"'
  Pop $0
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${RULE_UDP}"'
  Pop $0
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  Delete "$SMPROGRAMS\Kestrin.lnk"
  Delete "$INSTDIR\kestrin-agent.exe"
  Delete "$INSTDIR\kestrin-device.exe"
  Delete "$INSTDIR\install.log"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

; Off unless ticked; a silent uninstall keeps the data too.
Section /o "un.$(SecRemoveData)"
  RMDir /r "$APPDATA\Kestrin"  ; all users' application data: %ProgramData%\Kestrin
SectionEnd
