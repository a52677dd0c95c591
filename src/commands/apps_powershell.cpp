// The installed applications as Windows lists them: the shortcuts of the Start menus and desktops,
// enumerated by one PowerShell script whose JSON output is read here.

#include "commands/apps_commands.hpp"
#include "support/text.hpp"

namespace zilvo::app_commands {

namespace {

// Errors are silenced, so a shortcut that cannot be read is skipped and the scan goes on. Targets
// are told apart by their lower-cased path and the first shortcut to one wins, whatever its root.
// An icon that cannot be extracted leaves iconDataUrl null and keeps the row. Sorting comes before
// the cut to 220, so the cut drops the last names. That literal repeats the value of kMaxApps and
// does not follow it.
constexpr std::string_view kScript = R"PS(
$ErrorActionPreference = 'SilentlyContinue'
[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
$OutputEncoding = [System.Text.UTF8Encoding]::new($false)
Add-Type -AssemblyName System.Drawing
$shell = New-Object -ComObject WScript.Shell
$roots = @(
  [Environment]::GetFolderPath('StartMenu'),
  [Environment]::GetFolderPath('CommonStartMenu'),
  [Environment]::GetFolderPath('Desktop'),
  [Environment]::GetFolderPath('CommonDesktopDirectory')
) | Where-Object { $_ -and (Test-Path -LiteralPath $_) } | Select-Object -Unique
$apps = New-Object System.Collections.Generic.List[object]
$seen = @{}
foreach ($root in $roots) {
  Get-ChildItem -LiteralPath $root -Filter '*.lnk' -Recurse -ErrorAction SilentlyContinue | ForEach-Object {
    $link = $_
    $target = $shell.CreateShortcut($link.FullName).TargetPath
    if (-not $target -or -not (Test-Path -LiteralPath $target) -or ([IO.Path]::GetExtension($target) -ine '.exe')) { return }
    $processName = [IO.Path]::GetFileName($target)
    $key = $target.ToLowerInvariant()
    if (-not $processName -or $seen.ContainsKey($key)) { return }
    $seen[$key] = $true
    $name = [Diagnostics.FileVersionInfo]::GetVersionInfo($target).FileDescription
    if (-not $name) { $name = $link.BaseName }
    if (($name.ToCharArray() | Where-Object { $_ -eq [char]0xFFFD }).Count -ge 2) { $name = $link.BaseName }
    $iconDataUrl = $null
    try {
      $icon = [Drawing.Icon]::ExtractAssociatedIcon($target)
      if ($icon) {
        $bitmap = $icon.ToBitmap()
        $stream = New-Object IO.MemoryStream
        $bitmap.Save($stream, [Drawing.Imaging.ImageFormat]::Png)
        $iconDataUrl = 'data:image/png;base64,' + [Convert]::ToBase64String($stream.ToArray())
        $stream.Dispose()
        $bitmap.Dispose()
        $icon.Dispose()
      }
    } catch {}
    $apps.Add([pscustomobject]@{ name = $name; processName = $processName; path = $target; iconDataUrl = $iconDataUrl })
  }
}
$rows = @($apps | Sort-Object name | Select-Object -First 220)
if ($rows.Count -gt 0) { [Console]::Out.Write(($rows | ConvertTo-Json -Compress)) }
)PS";

}  // namespace

std::string_view installed_apps_script() {
    return kScript;
}

std::expected<std::vector<InstalledApp>, std::string> read_installed_apps_output(
    std::string_view output) {
    // The trimmed view points into this string, so it has to live until the parsing is done.
    const std::string decoded = text::from_utf8_lossy(output);
    const std::string_view trimmed = text::trim(decoded);
    std::vector<InstalledApp> apps;
    // The script writes nothing when it found no row, so empty output is a success with an empty
    // list.
    if (trimmed.empty()) {
        return apps;
    }
    // ConvertTo-Json, fed through the pipeline, writes a lone row as a bare object instead of an
    // array of one. A failed array read is therefore tried again as one row, and the error
    // reported is that of the second try.
    if (auto list = json::read<std::vector<InstalledApp>>(trimmed)) {
        apps = std::move(*list);
    } else {
        auto one = json::read<InstalledApp>(trimmed);
        if (!one) {
            return std::unexpected("installed_apps_json_failed: " + one.error().message());
        }
        apps.push_back(std::move(*one));
    }
    for (auto& app : apps) {
        app = normalize_app_name(std::move(app));
    }
    return apps;
}

std::expected<std::vector<InstalledApp>, std::string> installed_apps_from_powershell(
    platform::ProgramRunner& runner) {
    // The whole script travels as the one argument after -Command, so no script file is needed.
    // -NoProfile keeps the user's profile scripts from printing anything into the JSON.
    const std::vector<std::string> args{"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                        "Bypass",     "-Command",        std::string(kScript)};
    auto run = runner.run_and_capture("powershell", args);
    if (!run) {
        return std::unexpected("installed_apps_powershell_failed: " + run.error());
    }
    // The program did start here, so its own error text is passed on and whatever it wrote as
    // output is dropped.
    if (run->status.code() != 0u) {
        return std::unexpected("installed_apps_powershell_exit: " +
                               text::from_utf8_lossy(run->standard_error));
    }
    return read_installed_apps_output(run->standard_output);
}

}  // namespace zilvo::app_commands
