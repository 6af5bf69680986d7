; The per-user installer of the Windows client, built by CMake with makensis. Every name and
; version comes from merivane.json through -D defines: VERSION, PRODUCT, IDENTIFIER, PUBLISHER,
; AUTHORS, CLIENT_EXE, LOADER_DLL, ICON, OUTFILE; LICENSE_FILE is the packages' copyright file
; (the project's licence and the third-party components, the WebView2 loader's among them) and
; HELP_URL the deployment's homepage.
;
; It needs no administrator rights: it installs into <LocalAppData>\Programs\<product> and
; writes only the current user's registry.
;
; Switches (the update facility starts it with "/P /UPDATE", and may add "/R /ARGS ..."):
;   /S        silent: no window at all (NSIS's own switch)
;   /P        passive: only the progress window, no questions, closes itself
;   /UPDATE   installs over the existing copy without asking where
;   /R        starts the client after installing, with the arguments that follow /ARGS
;   /ARGS     the rest of the command line is the client's arguments
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "StrFunc.nsh"
${StrStr}

!define EXE_NAME "merivane.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

LoadLanguageFile "${NSISDIR}\Contrib\Language files\English.nlf"
LoadLanguageFile "${NSISDIR}\Contrib\Language files\SimpChinese.nlf"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright (C) ${AUTHORS}"

; The licence page shows the copyright file, which is also installed beside the client.
LicenseData "${LICENSE_FILE}"
LicenseForceSelection checkbox

; Deletes the client's executable, waiting at most ten seconds for a client that is ending to
; let go of it, instead of failing on a file in use at once.
!macro delete_client
  StrCpy $0 0
  ${Do}
    ClearErrors
    Delete "$INSTDIR\${EXE_NAME}"
    ${IfNot} ${Errors}
      ${ExitDo}
    ${EndIf}
    IntOp $0 $0 + 1
    ${If} $0 >= 20
      ${ExitDo}
    ${EndIf}
    Sleep 500
  ${Loop}
!macroend

Var Passive
Var Update
Var Restart
Var ClientArgs

Page license skip_when_unattended
Page directory skip_when_unattended
Page instfiles
UninstPage uninstConfirm un.skip_when_passive
UninstPage instfiles

; Splits the command line at "/ARGS": the switches before it, the client's arguments after it
; (so that an argument of the client is never read as a switch of the installer).
Function .onInit
  ${GetParameters} $0
  ${StrStr} $1 $0 "/ARGS"
  StrCpy $ClientArgs ""
  ${If} $1 != ""
    StrLen $2 $0
    StrLen $3 $1
    IntOp $2 $2 - $3
    StrCpy $0 $0 $2
    StrCpy $ClientArgs $1 "" 5
    ; Leading blanks separate /ARGS from the first argument.
    ${Do}
      StrCpy $4 $ClientArgs 1
      ${IfThen} $4 != " " ${|} ${ExitDo} ${|}
      StrCpy $ClientArgs $ClientArgs "" 1
    ${Loop}
  ${EndIf}
  StrCpy $Passive 0
  StrCpy $Update 0
  StrCpy $Restart 0
  ClearErrors
  ${GetOptions} " $0" " /P" $1
  ${IfNot} ${Errors}
    StrCpy $Passive 1
    SetAutoClose true
  ${EndIf}
  ClearErrors
  ${GetOptions} " $0" " /UPDATE" $1
  ${IfNotThen} ${Errors} ${|} StrCpy $Update 1 ${|}
  ClearErrors
  ${GetOptions} " $0" " /R" $1
  ${IfNotThen} ${Errors} ${|} StrCpy $Restart 1 ${|}
FunctionEnd

Function skip_when_unattended
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

Section "install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; The client that started an update is ending while the installer starts.
  ${If} $Update == 1
    !insertmacro delete_client
  ${EndIf}
  File "/oname=${EXE_NAME}" "${CLIENT_EXE}"
  File "/oname=WebView2Loader.dll" "${LOADER_DLL}"
  File "/oname=LICENSE.txt" "${LICENSE_FILE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "HelpLink" "${HELP_URL}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${HELP_URL}"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; The size the system shows for the program: what lies in its folder, in KiB.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function .onInstSuccess
  ${If} $Restart == 1
    Exec '"$INSTDIR\${EXE_NAME}" $ClientArgs'
  ${EndIf}
FunctionEnd

Function un.onInit
  ClearErrors
  ${GetOptions} " $CMDLINE" " /P" $1
  ${IfNot} ${Errors}
    StrCpy $Passive 1
    SetAutoClose true
  ${Else}
    StrCpy $Passive 0
  ${EndIf}
FunctionEnd

Function un.skip_when_passive
  ${IfThen} $Passive == 1 ${|} Abort ${|}
FunctionEnd

; The webview's profile under <LocalAppData>\<identifier> is the user's data and stays.
Section "Uninstall"
  SetShellVarContext current
  !insertmacro delete_client
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
