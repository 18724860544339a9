; A stand-in for the tracker's setup: records the arguments it was started
; with in %TEMP%\kelvane-installer-ran.txt and ends. Built by update_test.sh.
Unicode true
Target amd64-unicode
Name "Kelvane test installer"
OutFile "setup.exe"
RequestExecutionLevel user
SilentInstall silent

Section
  FileOpen $0 "$TEMP\kelvane-installer-ran.txt" w
  FileWrite $0 $CMDLINE
  FileClose $0
SectionEnd
