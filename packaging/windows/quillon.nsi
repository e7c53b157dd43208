; Per-user installer of the Quillon desktop client: the deployed folder (Orvex.exe, the
; Qt run-time that windeployqt gathers, update.exe) under %LOCALAPPDATA%\Programs\Quillon,
; with installer.json, the uninstall entry under HKCU, and shortcuts. No elevation: the
; updater must be able to write the folder as the user.
;
;   makensis -DVERSION=2.31 -DPAYLOAD=<deployed folder> [-DOUTFILE=<QuillonSetup-2.31.exe>]
;            [-DSIGN_COMMAND="signtool sign /fd sha256 ... %1"] -D<name>=<value>... quillon.nsi
;
; The names this script shares with the client and the updater (the update's staging and
; work folders, the uninstall entry) are defined once in cmake/UpdateProtocolNames.cmake;
; the build passes each as -D<name>=<value> (CMake's ORVEX_PROTOCOL_NAME_DEFINES).
;
; SIGN_COMMAND, when given, signs the uninstaller before it is packed and then the
; installer itself ("%1" is the file).
; Silent use: QuillonSetup-<version>.exe /S [/D=<folder>]; uninstall.exe /S [/PURGE]
; (/PURGE also removes the user's logs and web profile).

Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef VERSION
  !error "VERSION (major.minor) is required, e.g. -DVERSION=2.31"
!endif
!ifndef PAYLOAD
  !error "PAYLOAD, the deployed folder to install, is required"
!endif
!if ! /FileExists "${PAYLOAD}\Orvex.exe"
  !error "${PAYLOAD} holds no Orvex.exe"
!endif
!if ! /FileExists "${PAYLOAD}\update.exe"
  !error "${PAYLOAD} holds no update.exe"
!endif
!macro REQUIRE_NAME name
  !ifndef ${name}
    !error "${name} is required: the build passes the names of cmake/UpdateProtocolNames.cmake"
  !endif
!macroend
!insertmacro REQUIRE_NAME UPDATE_STAGING_FOLDER
!insertmacro REQUIRE_NAME UPDATE_WORK_SUFFIX
!insertmacro REQUIRE_NAME UNINSTALL_KEY_NAME
!ifndef OUTFILE
  !define OUTFILE "QuillonSetup-${VERSION}.exe"
!endif

!define PRODUCT "Quillon 标书检查"
!define PUBLISHER "Halvenor"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${UNINSTALL_KEY_NAME}"
!define CLIENT_EXE "Orvex.exe"
!define SHORTCUT "${PRODUCT}.lnk"
; The client's per-user folders (its organisation and application names).
!define USER_DATA "Halvenor\VelmoraOrvex"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Quillon"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

!ifdef SIGN_COMMAND
  !uninstfinalize '${SIGN_COMMAND}'
  !finalize '${SIGN_COMMAND}'
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define MUI_ICON "${__FILEDIR__}\quillon.ico"
!define MUI_UNICON "${__FILEDIR__}\quillon.ico"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${__FILEDIR__}\wizard.bmp"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${__FILEDIR__}\wizard.bmp"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${CLIENT_EXE}"

!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

; Our own wording: the language file's puts a space before "。".
!define MUI_PAGE_HEADER_SUBTEXT "从本机卸载 ${PRODUCT}。"
!define MUI_UNCONFIRMPAGE_TEXT_TOP "此向导将从本机卸载 ${PRODUCT}。点击 [下一步(N)] 选择要卸载的内容。"
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "LegalCopyright" "${PUBLISHER}"

Var Staging
Var Retired

; Finding and closing a client that runs from $INSTDIR, for the installer and the
; uninstaller alike.
!macro CLIENT_FUNCTIONS un
; $R0 <- the process id of a client started from $INSTDIR, or 0.
Function ${un}FindClient
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $R0 0
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r1'
  ${If} $1 P> 0
    ; PROCESSENTRY32W as the 64-bit installer sees it: 568 bytes, dwSize first.
    System::Call '*(i 568, &v564) p .r2'
    System::Call 'kernel32::Process32FirstW(p r1, p r2) i .r3'
    ${DoWhile} $3 <> 0
      System::Call '*$2(i, i, i .r4, &v32, &w260 .r5)'
      ${If} $5 == "${CLIENT_EXE}"
        System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r4) p .r6'
        ${If} $6 P<> 0
          System::Call 'kernel32::QueryFullProcessImageNameW(p r6, i 0, w .r5, *i ${NSIS_MAX_STRLEN}) i .r3'
          System::Call 'kernel32::CloseHandle(p r6)'
          ${If} $5 == "$INSTDIR\${CLIENT_EXE}"
            StrCpy $R0 $4
            ${ExitDo}
          ${EndIf}
        ${EndIf}
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r1, p r2) i .r3'
    ${Loop}
    System::Free $2
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Closes every client started from $INSTDIR: its windows are asked to close as the user
; would close them; one that has not ended 15 s later is ended.
; $R1 <- "" when none runs any more, else why not.
Function ${un}CloseClient
  Push $1
  Push $2
  Push $3
  Push $4
  Push $7
  StrCpy $R1 ""
  StrCpy $7 0
  ${Do}
    Call ${un}FindClient
    ${If} $R0 = 0
      ${ExitDo}
    ${EndIf}
    ${If} $7 = 0
      MessageBox MB_OKCANCEL|MB_ICONINFORMATION "${PRODUCT} 正在运行。点击“确定”将其关闭并继续，点击“取消”退出。" /SD IDOK IDOK +3
      StrCpy $R1 "${PRODUCT} 仍在运行。"
      ${ExitDo}
    ${EndIf}
    ${If} $7 >= 3
      StrCpy $R1 "无法关闭正在运行的 ${PRODUCT}。"
      ${ExitDo}
    ${EndIf}
    DetailPrint "正在关闭 ${PRODUCT}（进程 $R0）"
    StrCpy $1 0
    ${Do}
      System::Call 'user32::FindWindowExW(p 0, p r1, p 0, p 0) p .r1'
      ${If} $1 P= 0
        ${ExitDo}
      ${EndIf}
      System::Call 'user32::GetWindowThreadProcessId(p r1, *i .r2)'
      System::Call 'user32::IsWindowVisible(p r1) i .r3'
      ${If} $2 = $R0
      ${AndIf} $3 <> 0
        System::Call 'user32::PostMessageW(p r1, i 0x10, p 0, p 0)'
      ${EndIf}
    ${Loop}
    ; SYNCHRONIZE | PROCESS_TERMINATE
    System::Call 'kernel32::OpenProcess(i 0x100001, i 0, i r10) p .r3'
    ${If} $3 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r3, i 15000) i .r4'
      ${If} $4 <> 0
        DetailPrint "${PRODUCT} 未响应，结束进程 $R0"
        System::Call 'kernel32::TerminateProcess(p r3, i 1)'
        System::Call 'kernel32::WaitForSingleObject(p r3, i 5000) i .r4'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r3)'
    ${EndIf}
    IntOp $7 $7 + 1
  ${Loop}
  Pop $7
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd
!macroend
!insertmacro CLIENT_FUNCTIONS ""
!insertmacro CLIENT_FUNCTIONS "un."

; $0 <- "" when $INSTDIR may take the installation: a new or empty folder, or an
; installation of ours. Any other folder would be replaced whole, so it is refused.
Function CheckTarget
  Push $1
  Push $2
  StrCpy $0 ""
  ${If} ${FileExists} "$INSTDIR\*.*"
  ${AndIfNot} ${FileExists} "$INSTDIR\${CLIENT_EXE}"
  ${AndIfNot} ${FileExists} "$INSTDIR\installer.json"
    FindFirst $1 $2 "$INSTDIR\*.*"
    ${DoWhile} $2 != ""
      ${If} $2 != "."
      ${AndIf} $2 != ".."
        StrCpy $0 "所选文件夹“$INSTDIR”不是空文件夹，也不是 ${PRODUCT} 的安装文件夹。请选择新的或空的文件夹。"
        ${ExitDo}
      ${EndIf}
      FindNext $1 $2
    ${Loop}
    FindClose $1
  ${EndIf}
  Pop $2
  Pop $1
FunctionEnd

Function DirectoryLeave
  Call CheckTarget
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONEXCLAMATION "$0"
    Abort
  ${EndIf}
FunctionEnd

; Ends the installation with a message, leaving the installed version as it was.
!macro FAIL text
  RMDir /r "$Staging"
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  DetailPrint "${text}"
  SetErrorLevel 2
  Abort "${text}"
!macroend

Section "-Install"
  Call CheckTarget
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONSTOP "$0" /SD IDOK
    SetErrorLevel 2
    Abort "$0"
  ${EndIf}

  StrCpy $Staging "$INSTDIR.setup-new"
  StrCpy $Retired "$INSTDIR.setup-old"
  ; A run that stopped between its two renames below left the installation it was
  ; replacing under $Retired: put it back before anything else, or drop it when the
  ; new one was already in place.
  ${If} ${FileExists} "$Retired\*.*"
    ${If} ${FileExists} "$INSTDIR\*.*"
      RMDir /r "$Retired"
    ${Else}
      Rename "$Retired" "$INSTDIR"
    ${EndIf}
  ${EndIf}
  RMDir /r "$Staging"

  ; The new files go into a folder of their own first and the installation is swapped
  ; whole, so that no failure leaves old and new files mixed.
  DetailPrint "正在复制文件……"
  ClearErrors
  SetOutPath "$Staging"
  File /r "${PAYLOAD}\*"
  ${If} ${Errors}
    !insertmacro FAIL "无法复制程序文件到“$Staging”（磁盘已满或没有写入权限）。"
  ${EndIf}
  FileOpen $1 "$Staging\installer.json" w
  ${If} ${Errors}
    !insertmacro FAIL "无法写入“$Staging\installer.json”。"
  ${EndIf}
  FileWrite $1 '{"version": "${VERSION}"}$\r$\n'
  FileClose $1
  WriteUninstaller "$Staging\uninstall.exe"
  ; A web UI address that the deployment put beside the program stays with it.
  ${If} ${FileExists} "$INSTDIR\files\web-ui-url.txt"
  ${AndIfNot} ${FileExists} "$Staging\files\web-ui-url.txt"
    CreateDirectory "$Staging\files"
    CopyFiles /SILENT "$INSTDIR\files\web-ui-url.txt" "$Staging\files"
  ${EndIf}
  ${If} ${Errors}
    !insertmacro FAIL "无法准备安装文件夹“$Staging”。"
  ${EndIf}

  ; Our own working folder must not lie inside what is renamed.
  SetOutPath "$TEMP"
  Call CloseClient
  ${If} $R1 != ""
    !insertmacro FAIL "$R1"
  ${EndIf}

  ${If} ${FileExists} "$INSTDIR\*.*"
    ; A client that has just ended may hold its files a moment longer.
    StrCpy $2 0
    ${Do}
      ClearErrors
      Rename "$INSTDIR" "$Retired"
      ${IfNot} ${Errors}
        ${ExitDo}
      ${EndIf}
      IntOp $2 $2 + 1
      ${If} $2 >= 20
        !insertmacro FAIL "无法替换“$INSTDIR”：其中的文件正在使用中。"
      ${EndIf}
      Sleep 500
    ${Loop}
  ${EndIf}
  ClearErrors
  Rename "$Staging" "$INSTDIR"
  ${If} ${Errors}
    Rename "$Retired" "$INSTDIR"
    !insertmacro FAIL "无法把新版本放入“$INSTDIR”。"
  ${EndIf}
  RMDir /r "$Retired"
  ; The updater's work folder belongs to the installation just replaced: a journal left
  ; there would make the next start roll this one back.
  RMDir /r "$INSTDIR${UPDATE_WORK_SUFFIX}"

  SetOutPath "$INSTDIR"
  CreateShortCut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\${CLIENT_EXE}" "" "$INSTDIR\${CLIENT_EXE}" 0
  CreateShortCut "$DESKTOP\${SHORTCUT}" "$INSTDIR\${CLIENT_EXE}" "" "$INSTDIR\${CLIENT_EXE}" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${CLIENT_EXE},0"
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section "un.程序文件" SecUnProgram
  SectionIn RO
  SetOutPath "$TEMP"
  Call un.CloseClient
  ${If} $R1 != ""
    MessageBox MB_OK|MB_ICONSTOP "$R1" /SD IDOK
    SetErrorLevel 2
    Abort "$R1"
  ${EndIf}
  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$DESKTOP\${SHORTCUT}"
  ; Only a folder that is an installation of ours goes whole: the updater may have added
  ; files that no list here knows of.
  ${If} ${FileExists} "$INSTDIR\installer.json"
  ${OrIf} ${FileExists} "$INSTDIR\${CLIENT_EXE}"
    RMDir /r "$INSTDIR"
  ${Else}
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
  ${EndIf}
  RMDir /r "$INSTDIR${UPDATE_WORK_SUFFIX}"
  ; What an update in progress had fetched, beside the program folder.
  ${un.GetParent} "$INSTDIR" $1
  RMDir /r "$1\${UPDATE_STAGING_FOLDER}"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd

; A short name that the components list shows whole; the description says what it holds.
Section /o "un.用户数据" SecUnUserData
  RMDir /r "$APPDATA\${USER_DATA}"
  RMDir /r "$LOCALAPPDATA\${USER_DATA}"
  ; The organisation's folders go only when nothing else of it is left.
  RMDir "$APPDATA\Halvenor"
  RMDir "$LOCALAPPDATA\Halvenor"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecUnProgram} "程序文件、开始菜单和桌面快捷方式、卸载信息。"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecUnUserData} "日志、网页登录状态和缓存。不勾选时保留，重新安装后可继续使用。"
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END

Function un.onInit
  ${un.GetParameters} $0
  ClearErrors
  ${un.GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecUnUserData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
