@echo off
rem Installs tarvix-host.exe as the native messaging host com.tarvix.host for
rem Chrome, Edge and Chromium, or removes it.
rem
rem   install-windows.cmd [/AllUsers ^| /CurrentUser] [/Destination DIR] SOURCE ID [ID...]
rem   install-windows.cmd /Uninstall [/AllUsers ^| /CurrentUser] [/Destination DIR]
rem
rem Without /AllUsers or /CurrentUser the installation is for all users when
rem the script runs elevated, that is when it can write under
rem HKLM\SOFTWARE (64-bit view), and for the current user otherwise; the
rem first line of its output says which. /AllUsers without that right stops
rem before anything is written.
rem
rem Installing copies SOURCE to DIR\tarvix-host.exe (DIR defaults to
rem "%ProgramFiles%\Tarvix", the 64-bit one, for all users and to
rem "%LOCALAPPDATA%\Programs\Tarvix" for the current user), writes
rem DIR\native-host.json (the
rem callers the host allows: "chrome-extension://ID/" for each ID, 32 letters
rem a-p) and DIR\com.tarvix.host.json (the browsers' manifest: name,
rem description, path, type "stdio", allowed_origins), sets the default value
rem of Software\<vendor>\NativeMessagingHosts\com.tarvix.host to the
rem manifest's full path for the vendors Google\Chrome, Microsoft\Edge and
rem Chromium in HKLM for all users, HKCU for the current user (64-bit view),
rem and runs
rem "tarvix-host.exe --initialize-device-id", which creates the installation
rem identity in HKLM\SOFTWARE\Tarvix once (it needs administrator rights).
rem The diagnostic client tarvix-client.exe, when it lies beside SOURCE, is
rem copied to DIR\tarvix-client.exe too.
rem Uninstalling removes those three registrations and the four files, and
rem DIR when nothing else is left in it; the identity and the reports stay.
rem
rem Exit status: 0 done; 2 bad arguments, nothing written; 1 a step failed
rem (named on standard error).
rem
rem Paths are only ever expanded inside quotes and outside parenthesized
rem blocks, with delayed expansion off: a folder such as
rem "C:\Program Files (x86)\..." or one with "!" or "&" in its name is passed
rem through unchanged. (Delayed expansion would also lose "!", and the cmd.exe
rem of Wine, where this script is tested, has no substrings of !variables!.)
setlocal EnableExtensions DisableDelayedExpansion
set "name=com.tarvix.host"
set "scope="
set "uninstall="
set "dest="
set "source="
set "origins="

:next_argument
if "%~1"=="" goto arguments_done
set "arg=%~1"
if /i "%arg%"=="/AllUsers" goto argument_all_users
if /i "%arg%"=="/CurrentUser" goto argument_current_user
if /i "%arg%"=="/Uninstall" goto argument_uninstall
if /i "%arg%"=="/Destination" goto argument_destination
if "%arg:~0,1%"=="/" goto argument_unknown
if not defined source goto argument_source
call :check_extension_id
if errorlevel 1 goto argument_bad_id
if defined origins set "origins=%origins%,"
set "origins=%origins%"chrome-extension://%arg%/""
shift
goto next_argument

:argument_all_users
if "%scope%"=="user" goto argument_two_scopes
set "scope=machine"
shift
goto next_argument

:argument_current_user
if "%scope%"=="machine" goto argument_two_scopes
set "scope=user"
shift
goto next_argument

:argument_two_scopes
>&2 echo install-windows: /AllUsers and /CurrentUser exclude each other
goto usage

:argument_uninstall
set "uninstall=1"
shift
goto next_argument

:argument_destination
if "%~2"=="" goto argument_no_destination
set "dest=%~f2"
shift
shift
goto next_argument

:argument_source
set "source=%~f1"
shift
goto next_argument

:argument_unknown
>&2 echo install-windows: unknown option "%arg%"
goto usage

:argument_no_destination
>&2 echo install-windows: /Destination needs a folder
goto usage

:argument_bad_id
>&2 echo install-windows: "%arg%" is not an extension id (32 letters a-p)
exit /b 2

:usage
>&2 echo usage: install-windows.cmd [/AllUsers ^| /CurrentUser] [/Destination DIR] SOURCE ID [ID...]
>&2 echo        install-windows.cmd /Uninstall [/AllUsers ^| /CurrentUser] [/Destination DIR]
exit /b 2

:arguments_done
if not defined uninstall (
  if not defined source (
    >&2 echo install-windows: no host executable given
    goto usage
  )
  if not defined origins (
    >&2 echo install-windows: no extension id given
    goto usage
  )
)
call :check_elevated
set "elevated=%errorlevel%"
if not defined scope (
  if "%elevated%"=="0" (set "scope=machine") else set "scope=user"
)
if "%scope%"=="machine" if not "%elevated%"=="0" goto all_users_not_elevated
set "hive=HKCU"
set "scope_text=for the current user"
if "%scope%"=="machine" set "hive=HKLM"
if "%scope%"=="machine" set "scope_text=for all users"
set "state=not elevated"
if "%elevated%"=="0" set "state=elevated"
echo install-windows: %state%, so %scope_text% (%hive%)
if defined dest goto destination_given
if "%scope%"=="user" goto user_destination
set "dest=%ProgramFiles%\Tarvix"
if defined ProgramW6432 set "dest=%ProgramW6432%\Tarvix"
goto destination_given
:user_destination
if not defined LOCALAPPDATA goto no_local_app_data
set "dest=%LOCALAPPDATA%\Programs\Tarvix"
:destination_given
if "%dest:~-1%"=="\" set "dest=%dest:~0,-1%"
set "exe=%dest%\tarvix-host.exe"
set "client=%dest%\tarvix-client.exe"
set "allowed=%dest%\native-host.json"
set "manifest=%dest%\%name%.json"
if defined uninstall goto uninstall

if not exist "%source%" goto no_source
if exist "%source%\*" goto no_source

rem The browsers' manifest names the executable by its full path, with the
rem backslashes escaped. cmd.exe writes files in the ANSI code page, so a
rem path with other than ASCII letters in it is written relative to the
rem manifest's own folder instead, which Chrome and Edge accept on Windows.
set "path_json=%exe:\=\\%"
set "non_ascii="
for /f "delims=!#$%%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\]^_`abcdefghijklmnopqrstuvwxyz{|}~ " %%c in ("%exe%") do set "non_ascii=1"
if defined non_ascii set "path_json=tarvix-host.exe"

if exist "%dest%\*" goto have_destination
mkdir "%dest%"
if not exist "%dest%\*" goto cannot_create_destination
:have_destination
if /i "%source%"=="%exe%" goto copied
copy /b /y "%source%" "%exe%" >nul
if errorlevel 1 goto cannot_copy
:copied
rem The diagnostic client beside SOURCE goes beside the host.
for %%q in ("%source%") do set "client_source=%%~dpqtarvix-client.exe"
if not exist "%client_source%" goto client_copied
if /i "%client_source%"=="%client%" goto client_copied
copy /b /y "%client_source%" "%client%" >nul
if errorlevel 1 goto cannot_copy_client
:client_copied
rem Each file is removed first, so that it is there afterwards only if it
rem was written. (Wine's cmd.exe runs "||" on any earlier error status, so
rem that cannot tell.)
set "file=%allowed%"
call :remove_file
if errorlevel 1 exit /b 1
>"%allowed%" echo {"name":"%name%","allowed_origins":[%origins%]}
if not exist "%allowed%" goto cannot_write_allowed
set "file=%manifest%"
call :remove_file
if errorlevel 1 exit /b 1
>"%manifest%" echo {
>>"%manifest%" echo   "name": "%name%",
>>"%manifest%" echo   "description": "Tarvix native host",
>>"%manifest%" echo   "path": "%path_json%",
>>"%manifest%" echo   "type": "stdio",
>>"%manifest%" echo   "allowed_origins": [%origins%]
>>"%manifest%" echo }
if not exist "%manifest%" goto cannot_write_manifest

call :register "Google\Chrome"
if errorlevel 1 exit /b 1
call :register "Microsoft\Edge"
if errorlevel 1 exit /b 1
call :register "Chromium"
if errorlevel 1 exit /b 1

"%exe%" --initialize-device-id
if not "%errorlevel%"=="0" goto cannot_initialize
echo Installed "%exe%" as %name%: "%manifest%" registered in %hive% for Chrome, Edge and Chromium.
exit /b 0

:all_users_not_elevated
>&2 echo install-windows: /AllUsers needs an elevated prompt (Run as administrator); nothing was changed
exit /b 1

:no_local_app_data
>&2 echo install-windows: LOCALAPPDATA is not set; give the folder with /Destination
exit /b 1

:cannot_create_destination
>&2 echo install-windows: cannot create the folder "%dest%"
exit /b 1

:cannot_copy
>&2 echo install-windows: cannot copy "%source%" to "%exe%"
exit /b 1

:cannot_copy_client
>&2 echo install-windows: cannot copy "%client_source%" to "%client%"
exit /b 1

:no_source
>&2 echo install-windows: no file "%source%"
exit /b 2

:cannot_write_allowed
>&2 echo install-windows: cannot write "%allowed%"
exit /b 1

:cannot_write_manifest
>&2 echo install-windows: cannot write "%manifest%"
exit /b 1

:cannot_initialize
>&2 echo install-windows: "%exe%" --initialize-device-id failed (exit status %errorlevel%); creating the installation identity needs administrator rights
exit /b 1

:uninstall
call :unregister "Google\Chrome"
if errorlevel 1 exit /b 1
call :unregister "Microsoft\Edge"
if errorlevel 1 exit /b 1
call :unregister "Chromium"
if errorlevel 1 exit /b 1
set "file=%exe%"
call :remove_file
if errorlevel 1 exit /b 1
set "file=%client%"
call :remove_file
if errorlevel 1 exit /b 1
set "file=%allowed%"
call :remove_file
if errorlevel 1 exit /b 1
set "file=%manifest%"
call :remove_file
if errorlevel 1 exit /b 1
if exist "%dest%\*" rmdir "%dest%" 2>nul
echo Removed %name% from %hive% for Chrome, Edge and Chromium, and its files from "%dest%".
exit /b 0

rem Exit status 0 when this process may write under HKLM\SOFTWARE (64-bit
rem view), which an installation for all users needs: an administrator's
rem elevated prompt (or SYSTEM). A value is written to the product's own key
rem and deleted again, and the key too when it was not there before.
:check_elevated
setlocal
set "probe_key=HKLM\SOFTWARE\Tarvix"
set "probe_existed="
reg query "%probe_key%" /reg:64 >nul 2>&1
if not errorlevel 1 set "probe_existed=1"
reg add "%probe_key%" /v InstallerElevationCheck /t REG_SZ /d 1 /f /reg:64 >nul 2>&1
if errorlevel 1 exit /b 1
if defined probe_existed (
  reg delete "%probe_key%" /v InstallerElevationCheck /f /reg:64 >nul 2>&1
) else (
  reg delete "%probe_key%" /f /reg:64 >nul 2>&1
)
exit /b 0

rem Sets the default value of the host's key under vendor %1 to the manifest.
:register
set "vendor_key=%hive%\Software\%~1\NativeMessagingHosts\%name%"
reg add "%vendor_key%" /ve /t REG_SZ /d "%manifest%" /f /reg:64 >nul
if errorlevel 1 goto cannot_register
exit /b 0
:cannot_register
>&2 echo install-windows: cannot register "%vendor_key%"
exit /b 1

rem Removes the host's key under vendor %1, if there is one.
:unregister
set "vendor_key=%hive%\Software\%~1\NativeMessagingHosts\%name%"
reg query "%vendor_key%" /reg:64 >nul 2>&1
if errorlevel 1 exit /b 0
reg delete "%vendor_key%" /f /reg:64 >nul
if errorlevel 1 goto cannot_unregister
exit /b 0
:cannot_unregister
>&2 echo install-windows: cannot remove "%vendor_key%"
exit /b 1

rem Deletes %file%, if it is there.
:remove_file
if not exist "%file%" exit /b 0
del /f /q "%file%"
if not exist "%file%" exit /b 0
>&2 echo install-windows: cannot remove "%file%"
exit /b 1

rem Exit status 0 when %arg% is an extension id: 32 of the letters a-p,
rem compared case-sensitively one at a time.
:check_extension_id
setlocal
set "rest=%arg%"
set /a count=0
:check_next_letter
if "%rest%"=="" goto check_length
set "letter=%rest:~0,1%"
set "rest=%rest:~1%"
set /a count+=1
if %count% gtr 32 exit /b 1
set "known="
for %%l in (a b c d e f g h i j k l m n o p) do if "%letter%"=="%%l" set "known=1"
if not defined known exit /b 1
goto check_next_letter
:check_length
if not %count%==32 exit /b 1
exit /b 0
