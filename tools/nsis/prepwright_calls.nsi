; A silent installer that does what the product's setup program does with
; Prepwright.dll: unpacks the shipped 32-bit library into its plug-in folder
; and calls its local entry points through the System plug-in (stdcall, ANSI
; strings), then writes the answers to calls.txt beside itself.
; The two network probes are left out: they start threads, and threaded
; 32-bit code crashes under qemu-user with 32-bit Wine, which is all a Linux
; machine has to run this on. The wine64 suite and the native tests cover them.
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
  FileClose $9
  ; The plug-in folder goes with the installer; the library must let go.
  System::Free 0
SectionEnd
