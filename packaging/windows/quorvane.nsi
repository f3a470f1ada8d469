; The per-user setup of Quorvane for Windows, made with NSIS (makensis) by
; cmake/windows/package.cmake from the package's staged folder:
;
;   makensis -NOCD -DVERSION=2.1 -DVERSION_DOTS=2.1.0.0 -DARCH=i686|x86_64
;            -DPAYLOAD=quorvane-2.1-windows-i686 -DOUTFILE=/path/to/NAME-setup.exe
;            -DOUTNAME=NAME-setup.exe -DINCLUDES=installer quorvane.nsi
;
; run in the staged folder, which holds PAYLOAD (what the zip holds) and
; INCLUDES: files.nsh (the payload's File lines), unfiles.nsh (the same
; files' Delete lines and their folders' RMDir lines, deepest first) and
; quorvane.ico.
;
; It installs for the user who runs it, without administrator rights: the
; programs into the user's own programs folder, two Start-menu entries, the
; .rbf file type, and the entry in Apps and features. The uninstaller removes
; exactly these files, shortcuts and keys.

Unicode true
!if "${ARCH}" == "x86_64"
  Target amd64-unicode
!endif

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvane"
!define PROGID "Quorvane.rbf"
!define TYPE_NAME "Raw FPGA configuration bitstream"
!define SHORTCUT "$SMPROGRAMS\Quorvane.lnk"
!define SIM_SHORTCUT "$SMPROGRAMS\Quorvane with the simulated module.lnk"
; SHCNE_ASSOCCHANGED, SHCNF_IDLIST: Explorer reads the file types again.
!define NOTIFY_ASSOCIATIONS "shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)"

Name "Quorvane ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Quorvane"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show
BrandingText "Quorvane ${VERSION} (${ARCH})"

VIProductVersion "${VERSION_DOTS}"
VIFileVersion "${VERSION_DOTS}"
VIAddVersionKey /LANG=0 "ProductName" "Quorvane"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "Quorvane ${VERSION} setup for ${ARCH} Windows"
VIAddVersionKey /LANG=0 "CompanyName" "the Quorvane developers"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright (c) 2026 the Quorvane developers, MIT licence"
VIAddVersionKey /LANG=0 "OriginalFilename" "${OUTNAME}"

!define MUI_ICON "${INCLUDES}/quorvane.ico"
!define MUI_UNICON "${INCLUDES}/quorvane.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\quorvane.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Quorvane"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Show the README"
!insertmacro MUI_PAGE_LICENSE "${PAYLOAD}/LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Quorvane"
  SetShellVarContext current
  ; Whether the user's programs folder is there before: if the setup makes
  ; it, the uninstaller removes it again (when it is empty then).
  StrCpy $3 0
  ${IfNot} ${FileExists} "$LOCALAPPDATA\Programs\*.*"
  ${AndIf} $INSTDIR == "$LOCALAPPDATA\Programs\Quorvane"
    StrCpy $3 1
  ${EndIf}
  !include "${INCLUDES}/files.nsh"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "${SHORTCUT}" "$INSTDIR\quorvane.exe" "" "$INSTDIR\quorvane.exe" 0
  CreateShortcut "${SIM_SHORTCUT}" "$INSTDIR\quorvane.exe" "--simulate" "$INSTDIR\quorvane.exe" 0

  ; The .rbf type: opened by the window with the file in its file box. The
  ; extension is taken as the default only when no other program has it.
  WriteRegStr HKCU "Software\Classes\${PROGID}" "" "${TYPE_NAME}"
  WriteRegStr HKCU "Software\Classes\${PROGID}" "FriendlyTypeName" "${TYPE_NAME}"
  WriteRegStr HKCU "Software\Classes\${PROGID}\DefaultIcon" "" "$INSTDIR\quorvane.exe,0"
  WriteRegStr HKCU "Software\Classes\${PROGID}\shell\open\command" "" '"$INSTDIR\quorvane.exe" "%1"'
  WriteRegStr HKCU "Software\Classes\.rbf\OpenWithProgids" "${PROGID}" ""
  ReadRegStr $0 HKCU "Software\Classes\.rbf" ""
  ${If} $0 == ""
    WriteRegStr HKCU "Software\Classes\.rbf" "" "${PROGID}"
  ${EndIf}
  System::Call "${NOTIFY_ASSOCIATIONS}"

  ; Apps and features.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Quorvane"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "the Quorvane developers"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quorvane.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${If} $3 == 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "MadeProgramsFolder" 1
  ${EndIf}
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "${SHORTCUT}"
  Delete "${SIM_SHORTCUT}"

  !include "${INCLUDES}/unfiles.nsh"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The user's programs folder goes too if the setup made it and nothing
  ; else is in it now (RMDir removes only an empty folder).
  ReadRegDWORD $0 HKCU "${UNINSTALL_KEY}" "MadeProgramsFolder"
  ${If} $0 == 1
    RMDir "$LOCALAPPDATA\Programs"
  ${EndIf}

  DeleteRegKey HKCU "Software\Classes\${PROGID}"
  DeleteRegValue HKCU "Software\Classes\.rbf\OpenWithProgids" "${PROGID}"
  DeleteRegKey /ifempty HKCU "Software\Classes\.rbf\OpenWithProgids"
  ReadRegStr $0 HKCU "Software\Classes\.rbf" ""
  ${If} $0 == "${PROGID}"
    DeleteRegValue HKCU "Software\Classes\.rbf" ""
  ${EndIf}
  DeleteRegKey /ifempty HKCU "Software\Classes\.rbf"
  System::Call "${NOTIFY_ASSOCIATIONS}"

  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
