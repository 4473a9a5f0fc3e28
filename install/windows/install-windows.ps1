<#
.SYNOPSIS
  Installs tarvix-host.exe as the native messaging host com.tarvix.host for
  Chrome, Edge and Chromium and creates the machine's installation identity,
  or removes the host again.

.DESCRIPTION
  Checks its parameters and runs install-windows.cmd beside it, which does
  the work (one installer, which cmd.exe runs on Windows and under Wine);
  its exit status is this script's.

  Installing copies -Source to <Destination>\tarvix-host.exe, writes
  native-host.json beside it (the callers the host allows, one
  "chrome-extension://<id>/" per -ExtensionId) and com.tarvix.host.json (the
  browsers' manifest: name, description, path, type "stdio",
  allowed_origins), sets the default value of
  Software\<vendor>\NativeMessagingHosts\com.tarvix.host to that manifest's
  path for Google\Chrome, Microsoft\Edge and Chromium in HKEY_LOCAL_MACHINE
  for all users or HKEY_CURRENT_USER for the current user (64-bit view), and
  runs "tarvix-host.exe --initialize-device-id", which creates the
  installation identity in HKLM\SOFTWARE\Tarvix (64-bit view) once; that
  needs administrator rights, so run this from an elevated PowerShell.
  The diagnostic client tarvix-client.exe, when it lies beside -Source, is
  copied to <Destination>\tarvix-client.exe too.

  Without -AllUsers or -CurrentUser, an elevated PowerShell installs for all
  users and any other for the current user; the first line printed says
  which.

  -Uninstall removes the three registrations (with the same choice of
  -AllUsers or -CurrentUser) and the installed files, and the folder when
  nothing else is left in it. The installation identity and the reports stay.

  Where the execution policy forbids scripts (Restricted, the default of
  Windows client editions; or AllSigned and RemoteSigned for a downloaded,
  unsigned copy), run it as
    powershell -ExecutionPolicy Bypass -File .\install-windows.ps1 ...

  Exit status: 0 done; 2 bad parameters, nothing written; 1 a step failed.

.PARAMETER Source
  The tarvix-host.exe to install.

.PARAMETER ExtensionId
  One or more extension ids allowed to start the host: 32 letters a-p each.

.PARAMETER Destination
  The folder to install into (and to remove from); default Tarvix in the
  64-bit Program Files folder for all users, Programs\Tarvix in
  $env:LOCALAPPDATA for the current user.

.PARAMETER AllUsers
  Register in HKEY_LOCAL_MACHINE for every user; needs an elevated prompt.

.PARAMETER CurrentUser
  Register in HKEY_CURRENT_USER for the current user only, also when
  elevated.

.PARAMETER Uninstall
  Remove the registrations and the installed files instead.

.EXAMPLE
  .\install-windows.ps1 -Source .\tarvix-host.exe -ExtensionId abcdefghijklmnopabcdefghijklmnop -AllUsers

.EXAMPLE
  powershell -ExecutionPolicy Bypass -File .\install-windows.ps1 -Source .\tarvix-host.exe -ExtensionId abcdefghijklmnopabcdefghijklmnop -CurrentUser

.EXAMPLE
  .\install-windows.ps1 -Uninstall -AllUsers
#>
[CmdletBinding(DefaultParameterSetName = 'Install')]
param(
  [Parameter(ParameterSetName = 'Install', Mandatory = $true)][string]$Source,
  [Parameter(ParameterSetName = 'Install', Mandatory = $true)][string[]]$ExtensionId,
  # Default: chosen by install-windows.cmd for the scope.
  [string]$Destination,
  [switch]$AllUsers,
  [switch]$CurrentUser,
  [Parameter(ParameterSetName = 'Uninstall', Mandatory = $true)][switch]$Uninstall
)
$ErrorActionPreference = 'Stop'

function Stop-Installer([string]$Message) {
  [Console]::Error.WriteLine("install-windows: $Message")
  exit 2
}

# cmd.exe expands %...% on its command line and cannot take a quote inside
# an argument.
function Test-Passable([string]$Text) { return $Text -notmatch '[%"]' }

$arguments = @()
if ($AllUsers -and $CurrentUser) { Stop-Installer '-AllUsers and -CurrentUser exclude each other' }
if ($AllUsers) { $arguments += '/AllUsers' }
if ($CurrentUser) { $arguments += '/CurrentUser' }
if ($Destination) {
  # Full paths, from PowerShell's current location (cmd.exe starts in the
  # process's, which may differ).
  $Destination = $ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath($Destination)
  if (-not (Test-Passable $Destination)) { Stop-Installer "cannot pass the folder $Destination to cmd.exe" }
  $arguments += '/Destination', $Destination
}
if ($Uninstall) {
  $arguments = @('/Uninstall') + $arguments
} else {
  # "powershell -File" hands "-ExtensionId a,b" over as the one string "a,b".
  $ExtensionId = @($ExtensionId | ForEach-Object { $_ -split ',' } | ForEach-Object { $_.Trim() })
  foreach ($id in $ExtensionId) {
    if ($id -cnotmatch '^[a-p]{32}$') { Stop-Installer "`"$id`" is not an extension id (32 letters a-p)" }
  }
  if (-not (Test-Path -LiteralPath $Source -PathType Leaf)) { Stop-Installer "no file $Source" }
  $Source = (Resolve-Path -LiteralPath $Source).ProviderPath
  if (-not (Test-Passable $Source)) { Stop-Installer "cannot pass the file $Source to cmd.exe" }
  $arguments += $Source
  $arguments += $ExtensionId
}

# The command line is handed over as it is: /s makes cmd.exe take away only
# the outer quotes, so that every argument keeps its own.
$script = Join-Path $PSScriptRoot 'install-windows.cmd'
$quoted = @($script) + $arguments | ForEach-Object { '"' + $_ + '"' }
$line = '"' + ($quoted -join ' ') + '"'
$start = New-Object System.Diagnostics.ProcessStartInfo
$start.FileName = Join-Path $env:SystemRoot 'System32\cmd.exe'
$start.Arguments = '/d /s /c ' + $line
$start.UseShellExecute = $false
$process = [System.Diagnostics.Process]::Start($start)
$process.WaitForExit()
exit $process.ExitCode
