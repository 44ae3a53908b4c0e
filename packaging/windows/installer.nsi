; The per-user installer: no administrator rights, the program under
; %LOCALAPPDATA%\Programs, a Start-menu shortcut, and an uninstaller that also removes the
; login auto-start value and asks before it removes the data folder.
;   makensis -DEXE=grimtally-autosync.exe -DTWIN=grimtally-autosync.com -DICON=emblem.ico -DVERSION=1.0.0 -DOUTFILE=setup.exe installer.nsi
; The program is 64-bit only, and so is the installer (it then runs under wine64 alone).
Target amd64-unicode
!define APP "Grimtally AutoSync"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\GrimtallyAutoSync"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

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

Section "Install"
  SetShellVarContext current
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
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  ; The login start would point at a program that is gone.
  DeleteRegValue HKCU "${RUN_KEY}" "GrimtallyAutoSync"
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
