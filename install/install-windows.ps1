<#
.SYNOPSIS
  Installs tarvix-host.exe as a native messaging host for Chrome, Edge and
  Chromium, and creates the machine's installation identity.

.DESCRIPTION
  Copies tarvix-host.exe into -Destination, writes native-host.json beside it
  (name, description, path, type "stdio", allowed_origins), registers the
  manifest under Software\<browser>\NativeMessagingHosts\<HostName> in
  HKEY_CURRENT_USER (or HKEY_LOCAL_MACHINE with -AllUsers), and runs
  "tarvix-host.exe --initialize-device-id", which needs administrator rights
  because the identity lives in HKLM\SOFTWARE\Tarvix (64-bit view).

.EXAMPLE
  .\install-windows.ps1 -Source .\tarvix-host.exe -ExtensionId abcdefghijklmnopabcdefghijklmnop -AllUsers
#>
param(
  [Parameter(Mandatory = $true)][string]$Source,
  [Parameter(Mandatory = $true)][string[]]$ExtensionId,
  [string]$Destination = (Join-Path $env:ProgramFiles 'Tarvix'),
  [string]$HostName = 'tarvix',
  [switch]$AllUsers
)
$ErrorActionPreference = 'Stop'

foreach ($id in $ExtensionId) {
  if ($id -cnotmatch '^[a-p]{32}$') { throw "not an extension id: $id" }
}
if ($HostName -cnotmatch '^[a-z0-9_]+(\.[a-z0-9_]+)*$') { throw "not a host name: $HostName" }

New-Item -ItemType Directory -Force -Path $Destination | Out-Null
$exe = Join-Path $Destination 'tarvix-host.exe'
Copy-Item -Force -Path $Source -Destination $exe

$manifestPath = Join-Path $Destination 'native-host.json'
$manifest = [ordered]@{
  name            = $HostName
  description     = 'Tarvix native host'
  path            = $exe
  type            = 'stdio'
  allowed_origins = @($ExtensionId | ForEach-Object { "chrome-extension://$_/" })
}
# UTF-8 without a byte order mark: the host reads the manifest as JSON.
[System.IO.File]::WriteAllText($manifestPath, ($manifest | ConvertTo-Json -Depth 3),
  (New-Object System.Text.UTF8Encoding $false))

$hive = if ($AllUsers) { 'HKLM:' } else { 'HKCU:' }
foreach ($vendor in 'Google\Chrome', 'Microsoft\Edge', 'Chromium') {
  $key = "$hive\Software\$vendor\NativeMessagingHosts\$HostName"
  New-Item -Force -Path $key | Out-Null
  Set-Item -Path $key -Value $manifestPath
}

& $exe --initialize-device-id
if ($LASTEXITCODE -ne 0) { throw "tarvix-host.exe --initialize-device-id failed ($LASTEXITCODE)" }
Write-Output "Installed $exe; manifest $manifestPath registered under $hive for Chrome, Edge and Chromium."
