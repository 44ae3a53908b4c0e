; The per-user installer: no administrator rights, the program and its console twin under
; %LOCALAPPDATA%\Programs, a Start-menu shortcut, and an uninstaller that also removes the
; login auto-start value and asks before it removes the data folder. Both first stop the
; program if it runs (it usually does: it starts at login), and an upgrade starts it again.
;   makensis -DEXE=grimtally-autosync.exe -DTWIN=grimtally-autosync.com -DICON=emblem.ico
;            -DVERSION=1.0.0 -DOUTFILE=setup.exe [-DSIGN=sign.sh] installer.nsi
; With SIGN, the installer and the uninstaller written into it are signed by that script.
; The program is 64-bit only, and so is the installer (it then runs under wine64 alone).
Target amd64-unicode
ManifestDPIAware true
!include LogicLib.nsh
!define APP "Grimtally AutoSync"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\GrimtallyAutoSync"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The running program's hidden window (src/platform/stop_signals_windows.cpp).
!define WINDOW_CLASS "GrimtallyAutoSyncSession"
!define WM_CLOSE 0x0010

!ifdef SIGN
  !finalize 'bash "${SIGN}" "%1"'
  !uninstfinalize 'bash "${SIGN}" "%1"'
!endif

Name "${APP}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${APP}"
SetCompressor /SOLID lzma
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "FileDescription" "${APP} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Grimtally"
VIAddVersionKey "LegalCopyright" "Grimtally"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var WasRunning
Var RunningPort

; Stops every running instance of this user's program in order, by a close of its hidden
; window, and waits for each process to end (a process that does not end within 15 seconds is
; ended; its files on disk are whole at any moment). A window message needs no secret: window
; handles do not cross from one user's session to another's. Sets WasRunning, and RunningPort
; to the port the instance recorded (empty when none).
!macro StopRunningProgram un
Function ${un}StopRunningProgram
  StrCpy $WasRunning 0
  StrCpy $RunningPort ""
  ReadEnvStr $R0 GRIMTALLY_DATA_DIR
  ${If} $R0 == ""
    StrCpy $R0 "$APPDATA\GrimtallyCompanion"
  ${EndIf}
  ClearErrors
  FileOpen $R1 "$R0\active_port" r
  ${IfNot} ${Errors}
    FileRead $R1 $R4 8
    FileClose $R1
    IntOp $R4 $R4 + 0
    ${If} $R4 >= 1
    ${AndIf} $R4 <= 65535
      StrCpy $RunningPort $R4
    ${EndIf}
  ${EndIf}
  StrCpy $R2 0
  ${Do}
    FindWindow $R3 "${WINDOW_CLASS}" ""
    ${If} $R3 == 0
    ${OrIf} $R2 >= 5
      ${Break}
    ${EndIf}
    IntOp $R2 $R2 + 1
    StrCpy $WasRunning 1
    System::Call 'user32::GetWindowThreadProcessId(p $R3, *i .r4) i'
    ; SYNCHRONIZE | PROCESS_TERMINATE
    System::Call 'kernel32::OpenProcess(i 0x00100001, i 0, i r4) p .r5'
    SendMessage $R3 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    ${If} $5 != 0
      System::Call 'kernel32::WaitForSingleObject(p r5, i 15000) i .r6'
      ${If} $6 != 0
        System::Call 'kernel32::TerminateProcess(p r5, i 1)'
        System::Call 'kernel32::WaitForSingleObject(p r5, i 5000)'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r5)'
    ${Else}
      Sleep 1000
    ${EndIf}
  ${Loop}
FunctionEnd
!macroend
!insertmacro StopRunningProgram ""
!insertmacro StopRunningProgram "un."

Section "Install"
  SetShellVarContext current
  Call StopRunningProgram
  SetOutPath "$INSTDIR"
  File "/oname=grimtally-autosync.exe" "${EXE}"
  ; The console twin, for the command line: a console waits for it.
  File "/oname=grimtally-autosync.com" "${TWIN}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\${APP}"
  CreateShortcut "$SMPROGRAMS\${APP}\${APP}.lnk" "$INSTDIR\grimtally-autosync.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Grimtally"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\grimtally-autosync.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; What ran before the upgrade runs again, quietly and on the port it had.
  ${If} $WasRunning == 1
    ${If} $RunningPort != ""
      Exec '"$INSTDIR\grimtally-autosync.exe" --background --port $RunningPort'
    ${Else}
      Exec '"$INSTDIR\grimtally-autosync.exe" --background'
    ${EndIf}
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.StopRunningProgram
  ; The login start would point at a program that is gone.
  DeleteRegValue HKCU "${RUN_KEY}" "GrimtallyAutoSync"
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run" "GrimtallyAutoSync"
  Delete "$SMPROGRAMS\${APP}\${APP}.lnk"
  RMDir "$SMPROGRAMS\${APP}"
  Delete "$INSTDIR\grimtally-autosync.exe"
  Delete "$INSTDIR\grimtally-autosync.com"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The settings and the sync state stay unless the user says otherwise; a silent uninstall
  ; keeps them.
  IfFileExists "$APPDATA\GrimtallyCompanion\*.*" 0 kept
    MessageBox MB_YESNO|MB_ICONQUESTION "Also remove the settings and sync state in $APPDATA\GrimtallyCompanion?" /SD IDNO IDNO kept
    RMDir /r "$APPDATA\GrimtallyCompanion"
  kept:
SectionEnd
