; Installer of the Windows client: a per-user installation without administrator rights into the
; user's programs folder, a Start-menu shortcut and an uninstaller. Built by the mirel_installer
; target (installer/CMakeLists.txt) through its package.sh, which passes:
;   VERSION       the program's version
;   OUT_FILE      where the installer is written
;   STAGE         the folder of the files to pack (installer/stage.sh)
;   FILES_NSH     the generated lists of files (MIREL_INSTALL_FILES and MIREL_UNINSTALL_FILES macros)
;   ICON          the product's icon (installer and uninstaller)
;   HEADER_BMP    the pages' header picture (150x57)
;   SIDE_BMP      the welcome and finish pages' picture (164x314)
;   SIGN_COMMAND  optional: the command that signs "%1" (the installer, and the uninstaller
;                 before it is packed)
;
; The system service of global mode is an option (a component, off unless a service is
; installed already; "/SERVICE=1" or "/SERVICE=0" chooses it on the command line, as for a
; silent installation). Checked, the installed service program installs (or upgrades) itself
; elevated once the files are in place, for the installing user. The program stays installed
; whatever that step does; a refused or failed step is said on the finish page and ends the
; installer with exit code 4.
; A 64-bit installer: it installs a 64-bit program, and runs where only 64-bit Windows programs run.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS Win10
; A file that cannot be written stops the installation: never "ignore" and a success page
; over an old program.
AllowSkipFiles off

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "WinVer.nsh"
!include "Sections.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"

!define PRODUCT "Mirel Manager"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\MirelManager"
; The program's start-with-system entry (client/services/start_with_system.h).
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "MirelManager"
; The message-only window a running program owns (client/main/close_endpoint_win.h).
!define RUNNING_CLASS "MirelManager.Running"
; The system service of global mode (orvo_plugin/service/service_channel.h): its entry in the
; service manager, its folder and the version its install step writes there last.
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\MirelManagerTunnel"
!define SERVICE_DIR "$PROGRAMFILES64\Mirel Manager Service"
!define SERVICE_VERSION_FILE "${SERVICE_DIR}\version.txt"

!ifdef SIGN_COMMAND
  !finalize '${SIGN_COMMAND} "%1"'
  !uninstfinalize '${SIGN_COMMAND} "%1"'
!endif

Var MirelLeft
; 1 when a service of global mode was installed before this installer ran.
Var MirelServiceThere
; What the finish page says.
Var MirelFinishText

!include "${FILES_NSH}"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
BrandingText "${PRODUCT} ${VERSION}"
; The user's own programs folder: writable without elevation.
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "CompanyName" "MirelProxy"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 安装程序"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_HEADERIMAGE
!define MUI_HEADERIMAGE_BITMAP "${HEADER_BMP}"
!define MUI_HEADERIMAGE_UNBITMAP "${HEADER_BMP}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${SIDE_BMP}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${SIDE_BMP}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
; The list as wide as the page: the service's line is long.
!define MUI_COMPONENTSPAGE_SMALLDESC
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "$MirelFinishText"
!define MUI_FINISHPAGE_RUN "$INSTDIR\mirel_manager.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; Ends every running Mirel Manager through the program's own window (it takes a connection
; down, then ends) after the user agreed, and waits for each process to be gone. Cancelled or
; not ended in time: the installer (uninstaller) ends with exit code 2 and changes nothing.
!macro MIREL_CLOSE_RUNNING UN WHAT
Function ${UN}MirelCloseRunning
  StrCpy $R9 0
  loop:
    System::Call 'user32::FindWindowExW(p -3, p 0, w "${RUNNING_CLASS}", p 0) p.r0'
    StrCmp $0 0 done
    IntOp $R9 $R9 + 1
    IntCmp $R9 8 notEnded 0 notEnded
    IntCmp $R9 1 0 close close
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "${PRODUCT} 正在运行。$\r$\n$\r$\n点击“确定”关闭它（已开启的加速会先断开）并继续${WHAT}，点击“取消”退出${WHAT}。" /SD IDOK IDOK close
    SetErrorLevel 2
    Quit
  close:
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
    ; SYNCHRONIZE: enough to wait for the process.
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p.r2'
    ; WM_CLOSE, answered at once by a program that is not hung (SMTO_ABORTIFHUNG).
    System::Call 'user32::SendMessageTimeoutW(p r0, i 0x0010, p 0, p 0, i 0x0002, i 5000, *p .r3) p'
    StrCmp $2 0 noProcess
    System::Call 'kernel32::WaitForSingleObject(p r2, i 30000) i.r4'
    System::Call 'kernel32::CloseHandle(p r2)'
    ; WAIT_OBJECT_0: ended; look for another one.
    StrCmp $4 0 loop notEnded
  noProcess:
    Sleep 1000
    Goto loop
  notEnded:
    MessageBox MB_ICONSTOP "无法关闭正在运行的 ${PRODUCT}，${WHAT}未进行。$\r$\n请从托盘菜单退出 ${PRODUCT} 后重新运行${WHAT}程序。" /SD IDOK
    SetErrorLevel 2
    Quit
  done:
FunctionEnd
!macroend
!insertmacro MIREL_CLOSE_RUNNING "" "安装"
!insertmacro MIREL_CLOSE_RUNNING "un." "卸载"

; A file of the program could not be written (a program that was not found running still holds
; it): the installation stops and says so; the finish page never claims success.
Function MirelFileNotWritten
  MessageBox MB_ICONSTOP "无法写入 $OUTDIR 中的文件，安装未完成。$\r$\n请关闭 ${PRODUCT} 后重新运行安装程序。" /SD IDOK
  SetErrorLevel 2
  Abort
FunctionEnd

Function .onInit
  ; Qt 6 runs on Windows 10 1809 (build 17763) and later only.
  ${IfNot} ${AtLeastWin10}
  ${OrIfNot} ${AtLeastBuild} 17763
    MessageBox MB_ICONSTOP "${PRODUCT} 需要 Windows 10 版本 1809（内部版本 17763）或更高版本，无法安装在此系统上。" /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  ; Shortcuts and the uninstall entry belong to this user only.
  SetShellVarContext current
  StrCpy $MirelFinishText "$(MUI_TEXT_FINISH_INFO_TEXT)"
  Call MirelChooseService
  Call MirelCloseRunning
FunctionEnd

; The installed service's version ("" when there is none, or its step did not finish) in $R0.
Function MirelServiceVersion
  StrCpy $R0 ""
  ClearErrors
  FileOpen $R1 "${SERVICE_VERSION_FILE}" r
  IfErrors done
  FileRead $R1 $R0 64
  FileClose $R1
  ; The line without its end.
  StrCpy $R2 $R0 1 -1
  StrCmp $R2 "$\n" 0 +2
    StrCpy $R0 $R0 -1
  StrCpy $R2 $R0 1 -1
  StrCmp $R2 "$\r" 0 +2
    StrCpy $R0 $R0 -1
  done:
FunctionEnd

; This process's user SID ("S-1-5-21-…") in $R0, "" when it cannot be read: the service is
; installed for the user who runs the installer, not for the administrator who may answer
; the prompt.
Function MirelUserSid
  StrCpy $R0 ""
  ; TOKEN_QUERY of the current process (-1).
  System::Call 'advapi32::OpenProcessToken(p -1, i 0x8, *p .r1) i.r0'
  StrCmp $0 0 done
  ; TokenUser (1): first the size, then TOKEN_USER, whose first member points at the SID.
  System::Call 'advapi32::GetTokenInformation(p r1, i 1, p 0, i 0, *i .r2) i'
  System::Alloc $2
  Pop $3
  System::Call 'advapi32::GetTokenInformation(p r1, i 1, p r3, i r2, *i .r2) i.r0'
  ${If} $0 <> 0
    System::Call '*$3(p .r4)'
    System::Call 'advapi32::ConvertSidToStringSidW(p r4, *p .r5) i.r0'
    ${If} $0 <> 0
      System::Call '*$5(&w256 .R0)'
      System::Call 'kernel32::LocalFree(p r5) p'
    ${EndIf}
  ${EndIf}
  System::Free $3
  System::Call 'kernel32::CloseHandle(p r1) i'
  done:
FunctionEnd

Function un.onInit
  SetShellVarContext current
  Call un.MirelCloseRunning
FunctionEnd

Section "${PRODUCT}" SecProgram
  SectionIn RO
  ; Started again since the first look (the finish page's box, the Start menu)?
  Call MirelCloseRunning
  SetOutPath "$INSTDIR"
  !insertmacro MIREL_INSTALL_FILES
  ClearErrors
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  IfErrors 0 +2
    Call MirelFileNotWritten
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\mirel_manager.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\mirel_manager.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "MirelProxy"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; After the program's files: the service program installed there copies itself and wintun.dll
; into its own folder (only administrators may write there) and registers itself; an upgrade
; stops the running one first. Done when the folder then holds this version.
Section /o "安装全局模式所需的系统服务（需要管理员权限）" SecService
  Call MirelServiceVersion
  ${If} $MirelServiceThere == 1
  ${AndIf} $R0 != ""
    ${VersionCompare} "$R0" "${VERSION}" $R1
    ${If} $R1 != 2
      DetailPrint "全局模式所需的系统服务已是最新版本（$R0）。"
      Return
    ${EndIf}
  ${EndIf}
  ${If} $MirelServiceThere == 1
    StrCpy $R3 "更新"
  ${Else}
    StrCpy $R3 "安装"
  ${EndIf}
  Call MirelUserSid
  ${If} $R0 == ""
    StrCpy $R4 "无法读取当前用户的身份"
  ${Else}
    DetailPrint "正在$R3全局模式所需的系统服务（系统会请求管理员权限）…"
    ClearErrors
    ExecShellWait "runas" "$INSTDIR\orvo_tunnel_service.exe" '--install "$INSTDIR" $R0' SW_HIDE
    ${If} ${Errors}
      StrCpy $R4 "管理员权限请求被拒绝或无法运行"
    ${Else}
      Call MirelServiceVersion
      ${If} $R0 == "${VERSION}"
        DetailPrint "全局模式所需的系统服务已$R3。"
        StrCpy $MirelFinishText "全局模式所需的系统服务已$R3。$\r$\n$\r$\n$(MUI_TEXT_FINISH_INFO_TEXT)"
        Return
      ${EndIf}
      StrCpy $R4 "$R3步骤未完成"
    ${EndIf}
  ${EndIf}
  DetailPrint "全局模式所需的系统服务未能$R3：$R4。"
  StrCpy $MirelFinishText "${PRODUCT} 已安装，但全局模式所需的系统服务未能$R3：$R4。首次开启全局模式时，程序会再次请求$R3。$\r$\n点击 [完成(F)] 关闭安装程序。"
  SetErrorLevel 4
SectionEnd

; The service's box: ticked when a service is installed already (it is kept up to date unless
; the user unticks it), or as "/SERVICE=" says.
Function MirelChooseService
  StrCpy $MirelServiceThere 0
  ClearErrors
  ReadRegStr $0 HKLM "${SERVICE_KEY}" "ImagePath"
  ${IfNot} ${Errors}
  ${AndIf} $0 != ""
    StrCpy $MirelServiceThere 1
    !insertmacro SelectSection ${SecService}
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/SERVICE=" $1
  ${IfNot} ${Errors}
    ${If} $1 == 1
      !insertmacro SelectSection ${SecService}
    ${Else}
      !insertmacro UnselectSection ${SecService}
    ${EndIf}
  ${EndIf}
FunctionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "${PRODUCT} 程序本身，安装在当前用户的程序文件夹中，无需管理员权限。"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecService} "全局模式的隧道由系统服务运行，程序无需以管理员身份运行。安装时系统会请求一次管理员权限。"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; Removes the system service of global mode when it is installed, then what the installer put
; there, file by file, the program's start-with-system entry (when it starts this program) and
; the tunnel's file. The user's store (in Documents) and the programs' icons stay. A file that
; cannot be removed ends the uninstallation with a message and leaves the uninstaller, its
; shortcut and its entry, so that it can run again.
Section "Uninstall"
  StrCpy $MirelLeft ""
  ; The system service of global mode lives in a folder only administrators may change: it is
  ; removed by the service program itself, elevated (the system asks), while it is still here.
  ${If} ${FileExists} "$PROGRAMFILES64\Mirel Manager Service\*.*"
  ${AndIf} ${FileExists} "$INSTDIR\orvo_tunnel_service.exe"
    ExecShellWait "runas" "$INSTDIR\orvo_tunnel_service.exe" "--uninstall" SW_HIDE
  ${EndIf}
  !insertmacro MIREL_UNINSTALL_FILES
  ${If} $MirelLeft != ""
    MessageBox MB_ICONSTOP "以下文件无法删除，卸载未完成：$MirelLeft$\r$\n$\r$\n请关闭 ${PRODUCT} 后重新运行卸载程序。" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ; Only our own entry, naming this program (StrCmp ignores case, as paths do on Windows).
  StrCmp $0 '"$INSTDIR\mirel_manager.exe"' 0 +2
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  Delete "$APPDATA\MirelManager\config.conf"
  RMDir "$APPDATA\MirelManager"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
