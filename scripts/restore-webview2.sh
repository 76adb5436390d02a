#!/usr/bin/env bash
# Restores the WebView2 SDK (NuGet package Microsoft.Web.WebView2, the version pinned in
# cmake/webview2/webview2.csproj) into a folder of the build and prints the SDK's native folder
# (the one holding include/ and x86/, x64/ with WebView2Loader.dll).
#   scripts/restore-webview2.sh <folder>
# Nothing is restored again when the folder already holds that version.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: restore-webview2.sh <folder>}
project=$root/cmake/webview2/webview2.csproj
version=$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\([^"]*\)".*/\1/p' "$project")
[ -n "$version" ] || { echo "restore-webview2: no Microsoft.Web.WebView2 version in $project" >&2; exit 1; }
native=$out/packages/microsoft.web.webview2/$version/build/native

complete() {
  [ -f "$native/include/WebView2.h" ] && [ -f "$native/x86/WebView2Loader.dll" ] && [ -f "$native/x64/WebView2Loader.dll" ]
}

if ! complete; then
  command -v dotnet >/dev/null || { echo "restore-webview2: dotnet (the .NET SDK, which restores NuGet packages) is missing" >&2; exit 1; }
  mkdir -p "$out"
  cp "$project" "$out/webview2.csproj"
  export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
  export DOTNET_CLI_HOME=${DOTNET_CLI_HOME:-$out/dotnet-home}
  if ! dotnet restore "$out/webview2.csproj" --packages "$out/packages" >"$out/restore.log" 2>&1; then
    cat "$out/restore.log" >&2
    echo "restore-webview2: dotnet restore of Microsoft.Web.WebView2 $version failed" >&2
    exit 1
  fi
  complete || { echo "restore-webview2: the restored package lacks WebView2.h or WebView2Loader.dll under $native" >&2; exit 1; }
fi
echo "$native"
