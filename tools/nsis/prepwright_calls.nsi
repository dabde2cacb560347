; A silent installer that does what the product's setup program does with
; Prepwright.dll: unpacks the shipped 32-bit library into its plug-in folder
; and calls all seven entry points through the System plug-in (stdcall, ANSI
; strings), then writes the answers to calls.txt beside itself.
; Built by tools/check-win32.sh: makensis -DDLL=<Prepwright.dll> -DOUT=<installer>.
Unicode false
OutFile "${OUT}"
SilentInstall silent
RequestExecutionLevel user

Section
  InitPluginsDir
  File "/oname=$PLUGINSDIR\Prepwright.dll" "${DLL}"
  FileOpen $9 "$EXEDIR\calls.txt" w
  System::Call "$PLUGINSDIR\Prepwright::CompareVersion(m '9.0.0.0', m '9.0.0') i .r0"
  FileWrite $9 "CompareVersion=$0$\r$\n"
  System::Call "$PLUGINSDIR\Prepwright::CheckServerPort(m '79') i .r0"
  FileWrite $9 "CheckServerPort=$0$\r$\n"
  System::Call "$PLUGINSDIR\Prepwright::ProcessExists(m '') i .r0"
  FileWrite $9 "ProcessExists=$0$\r$\n"
  System::Call "$PLUGINSDIR\Prepwright::HVServerServiceRunning() i .r0"
  FileWrite $9 "HVServerServiceRunning=$0$\r$\n"
  System::Call "$PLUGINSDIR\Prepwright::GetHostName() m .r0"
  StrLen $1 $0
  FileWrite $9 "GetHostNameLength=$1$\r$\n"
  System::Call "$PLUGINSDIR\Prepwright::CheckHalvoraWebAppServerConnection(m 'http://127.0.0.1:1/', m 'admin', m 'x') i .r0"
  FileWrite $9 "CheckHalvoraWebAppServerConnection=$0$\r$\n"
  System::Call "$PLUGINSDIR\Prepwright::ReadHalvoraServerConfig(m 'no-such-host.invalid', m '', m 'x') m .r0"
  FileWrite $9 "ReadHalvoraServerConfig=$0$\r$\n"
  FileClose $9
  ; The plug-in folder goes with the installer; the library must let go.
  System::Free 0
SectionEnd
