# 排版脚本：用本机的 WPS（其次 Word）通过 COM 为文档分页，
# 写出页码映射（每个段落、每节的起止页，每页行数）和结果摘要。
# Paginates one Word document with WPS (or Word as a fallback) through COM and
# writes the page map and a result summary for the shell.
#
# Usage: prepare_pagemap.ps1 -DocPath <document> -OutDir <folder>
# Progress and failures go to standard output as "PREP ..." lines.
# Exit codes: 0 done (also after prep-failed), 2 missing arguments,
# 3 no engine, 4 document cannot be opened, 5 watchdog.

param(
    [string]$DocPath = '',
    [string]$OutDir = ''
)

# Writes one protocol line. A closed pipe must not abort the clean-up that
# follows, so write failures are swallowed.
function Send-Prep([string]$Line) {
    try {
        [Console]::Out.Write($Line + "`r`n")
        [Console]::Out.Flush()
    } catch {
    }
}

# Diagnostics for the shell log. The console code page would garble localised
# COM messages, so standard error is written as UTF-8 (no byte-order mark).
$script:diagWriter = $null
function Write-Diag([string]$Text) {
    try {
        if ($null -eq $script:diagWriter) {
            $utf8 = New-Object System.Text.UTF8Encoding -ArgumentList $false
            $script:diagWriter = New-Object System.IO.StreamWriter -ArgumentList @([Console]::OpenStandardError(), $utf8)
            $script:diagWriter.AutoFlush = $true
        }
        $script:diagWriter.Write($Text + "`r`n")
    } catch {
    }
}

# Keeps the JSON well-formed even for a path the shell never produces.
function ConvertTo-JsonText([string]$Text) {
    $sb = New-Object System.Text.StringBuilder
    foreach ($ch in $Text.ToCharArray()) {
        $code = [int]$ch
        if ($ch -eq '"') {
            [void]$sb.Append('\"')
        } elseif ($ch -eq '\') {
            [void]$sb.Append('\\')
        } elseif ($code -lt 32) {
            [void]$sb.Append('\u' + $code.ToString('x4', [System.Globalization.CultureInfo]::InvariantCulture))
        } else {
            [void]$sb.Append($ch)
        }
    }
    return $sb.ToString()
}

# Writes the whole text at once as UTF-8 without a byte-order mark.
function Write-Utf8File([string]$Path, [string]$Text) {
    $utf8 = New-Object System.Text.UTF8Encoding -ArgumentList $false
    [System.IO.File]::WriteAllText($Path, $Text, $utf8)
}

# A ProgID counts as installed when any of its class keys exists; the
# WOW6432Node key covers 32-bit registrations on 64-bit Windows.
function Test-ProgIdRegistered([string]$ProgId) {
    $roots = @(
        'Registry::HKEY_LOCAL_MACHINE\SOFTWARE\Classes\',
        'Registry::HKEY_CURRENT_USER\SOFTWARE\Classes\',
        'Registry::HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Classes\'
    )
    foreach ($root in $roots) {
        try {
            if (Test-Path -LiteralPath ($root + $ProgId)) {
                return $true
            }
        } catch {
        }
    }
    return $false
}

# 1-based number of the last page starting at or before the offset; offsets
# before the first page start belong to page 1.
function Get-PageOf([int[]]$Starts, [int]$Offset) {
    $lo = 0
    $hi = $Starts.Length - 1
    $found = -1
    while ($lo -le $hi) {
        $mid = ($lo + $hi) -shr 1
        if ($Starts[$mid] -le $Offset) {
            $found = $mid
            $lo = $mid + 1
        } else {
            $hi = $mid - 1
        }
    }
    if ($found -lt 0) {
        return 1
    }
    return $found + 1
}

# Quits and releases the engine, then lets the runtime drop the remaining
# COM wrappers. Quitting alone leaves WPS processes behind that make COM
# activation fail in later runs.
function Close-Engine {
    if ($null -ne $script:app) {
        if ($null -ne $script:linksAtOpen) {
            try {
                $script:app.Options.UpdateLinksAtOpen = $script:linksAtOpen
            } catch {
            }
        }
        if ($null -ne $script:automationSecurity) {
            try {
                $script:app.AutomationSecurity = $script:automationSecurity
            } catch {
            }
        }
        try {
            $script:app.Quit(0)
        } catch {
        }
        try {
            [void][System.Runtime.InteropServices.Marshal]::ReleaseComObject($script:app)
        } catch {
        }
    }
    $script:app = $null
    $script:watchdogState.App = $null
    # Caught error records can still point at COM wrappers.
    $Error.Clear()
    [System.GC]::Collect()
    [System.GC]::WaitForPendingFinalizers()
}

function Stop-Watchdog {
    try {
        $script:watchdog.Stop()
    } catch {
    }
    try {
        Unregister-Event -SourceIdentifier 'PrepWatchdog' -ErrorAction Stop
    } catch {
    }
    try {
        $script:watchdog.Dispose()
    } catch {
    }
}

if ([string]::IsNullOrEmpty($DocPath) -or [string]::IsNullOrEmpty($OutDir)) {
    Write-Diag 'DocPath and OutDir are required'
    exit 2
}

# Anything not handled below ends the run with PowerShell's own error.
$ErrorActionPreference = 'Stop'

# Only native backslash paths reach the engine: with a hidden window its file
# layer can hang forever on forward slashes. LiteralPath keeps [ ] in names.
$docNative = [string][System.IO.Path]::GetFullPath((Resolve-Path -LiteralPath $DocPath).ProviderPath)
$outFull = [string]$ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath($OutDir)
$null = [System.IO.Directory]::CreateDirectory($outFull)
$outNative = [string][System.IO.Path]::GetFullPath($outFull)

# 看门狗：14 分钟后尝试退出 WPS/Word，并以退出码 5 结束本进程。
# Watchdog: event actions run only between statements, so a hung COM call is
# left to the shell's own kill. exit inside an action would end only the
# action, hence Environment.Exit.
$script:watchdogState = @{ App = $null }
$script:watchdog = New-Object System.Timers.Timer
$script:watchdog.Interval = 14 * 60 * 1000
$script:watchdog.AutoReset = $false
$null = Register-ObjectEvent -InputObject $script:watchdog -EventName Elapsed -SourceIdentifier 'PrepWatchdog' -MessageData $script:watchdogState -Action {
    $stuckApp = $Event.MessageData.App
    if ($null -ne $stuckApp) {
        try {
            $stuckApp.Quit(0)
        } catch {
        }
    }
    try {
        [Console]::Error.WriteLine('layout watchdog fired')
    } catch {
    }
    [System.Environment]::Exit(5)
}
$script:watchdog.Start()

# 先 WPS 后 Word：页码必须与 WPS 用户看到的一致。
# WPS first: its page numbers are the ones users see.
$script:app = $null
# Word's own "update automatic links at open" and macro setting for opened files,
# while the script has them off.
$script:linksAtOpen = $null
$script:automationSecurity = $null
$engine = ''
$anyRegistered = $false
foreach ($progId in @('KWps.Application', 'Word.Application')) {
    if (Test-ProgIdRegistered $progId) {
        $anyRegistered = $true
    }
    # Activation is tried even without a registry hit: the probe only tells
    # "not installed" from "busy", and virtualised installs may lack the keys.
    try {
        $app = New-Object -ComObject $progId
    } catch {
        $app = $null
    }
    if ($null -ne $app) {
        if ($progId -eq 'KWps.Application') {
            $engine = 'wps'
        } else {
            $engine = 'word'
        }
        break
    }
}

if ($null -eq $app) {
    if (-not $anyRegistered) {
        Send-Prep 'PREP error=no-engine'
    } else {
        Send-Prep 'PREP error=engine-busy'
    }
    Stop-Watchdog
    exit 3
}
$script:watchdogState.App = $app

Send-Prep "PREP stage=engine engine=$engine"

# A reused instance may still hold documents from a crashed or killed run.
try {
    $leftovers = $app.Documents
    $leftoverCount = [int]$leftovers.Count
    if ($leftoverCount -gt 0) {
        Send-Prep "PREP stage=cleanup docs=$leftoverCount"
        for ($i = $leftoverCount; $i -ge 1; $i--) {
            try {
                $leftovers.Item($i).Close(0)
            } catch {
            }
        }
    }
} catch {
}
$leftovers = $null

try {
    $app.Visible = $false
} catch {
}
try {
    $app.DisplayAlerts = 0
} catch {
}
# Documents from strangers: their macros never run (automation opens documents
# with macros enabled unless told otherwise), and automatic links are not updated
# on opening. Both are the user's own (the link option is kept in Word's settings,
# and the engine reached may be one the user runs): put back before it is closed.
try {
    $script:automationSecurity = $app.AutomationSecurity
    $app.AutomationSecurity = 3
} catch {
    $script:automationSecurity = $null
}
try {
    $script:linksAtOpen = $app.Options.UpdateLinksAtOpen
    $app.Options.UpdateLinksAtOpen = $false
} catch {
    $script:linksAtOpen = $null
}

# Opening right after activation sometimes fails with "RPC server unavailable".
Start-Sleep -Milliseconds 800

# 只传三个参数：WPS 的自动化接口拒绝更长的参数表。
# Exactly three arguments: WPS rejects longer lists. Read-only with alerts off
# makes a locked or encrypted file throw instead of showing a dialog.
$doc = $null
try {
    $doc = $app.Documents.Open($docNative, $false, $true)
} catch {
    Write-Diag ('open: ' + $_.Exception.Message)
    $doc = $null
}
if ($null -eq $doc) {
    try {
        $doc = $app.Documents.Open($docNative)
    } catch {
        Write-Diag ('open retry: ' + $_.Exception.Message)
        $doc = $null
    }
}
if ($null -eq $doc) {
    Send-Prep 'PREP error=open-failed'
    Close-Engine
    Stop-Watchdog
    exit 4
}

$docOpen = $true
try {
    $docxNative = $docNative
    $sourceFormat = 'docx'
    if (-not $docNative.EndsWith('.docx', [System.StringComparison]::OrdinalIgnoreCase)) {
        Send-Prep 'PREP stage=convert'
        # A plain string, never a PowerShell path object: a wrapped value
        # deadlocks Word's SaveAs2.
        $target = [string][System.IO.Path]::Combine($outNative, 'converted.docx')
        try {
            $doc.SaveAs2($target, 16)
        } catch {
            # Older WPS builds have no SaveAs2.
            $doc.SaveAs($target, 16)
        }
        $docxNative = $target
        $sourceFormat = 'doc'
    }

    $totalPages = [int]$doc.ComputeStatistics(2)
    if ($totalPages -lt 1) {
        throw 'the document reports no pages'
    }
    Send-Prep "PREP stage=layout pages=$totalPages"

    # 每页只做一次版面查询；段落只读起止偏移，再二分查找所在页。
# One layout query per page; per-paragraph page queries re-validate the
    # layout on every call and never finish on large table-heavy documents.
    $pageStarts = New-Object 'System.Int32[]' $totalPages
    for ($p = 1; $p -le $totalPages; $p++) {
        $pageStarts[$p - 1] = [int]$doc.GoTo(1, 1, $p).Start
    }
    $docEnd = [int]$doc.Content.End

    $paragraphs = $doc.Paragraphs
    $paragraphCount = [int]$paragraphs.Count
    $paragraphPairs = New-Object 'System.Collections.Generic.List[string]'
    $done = 0
    foreach ($paragraph in $paragraphs) {
        $range = $paragraph.Range
        $first = Get-PageOf $pageStarts ([int]$range.Start)
        $last = Get-PageOf $pageStarts ([int]$range.End)
        # String expansion formats numbers with the invariant culture.
        $paragraphPairs.Add("[$first,$last]")
        $done++
        if ($done % 400 -eq 0) {
            Send-Prep "PREP stage=progress done=$done total=$paragraphCount"
        }
    }

    $sectionPairs = New-Object 'System.Collections.Generic.List[string]'
    foreach ($section in $doc.Sections) {
        $range = $section.Range
        $first = Get-PageOf $pageStarts ([int]$range.Start)
        $last = Get-PageOf $pageStarts ([int]$range.End)
        $sectionPairs.Add("[$first,$last]")
    }

    Send-Prep "PREP stage=lines total=$totalPages"
    $lineCounts = New-Object 'System.Collections.Generic.List[string]'
    for ($i = 0; $i -lt $totalPages; $i++) {
        $from = $pageStarts[$i]
        if ($i + 1 -lt $totalPages) {
            $to = $pageStarts[$i + 1]
        } else {
            $to = $docEnd
        }
        $lineCount = [int]$doc.Range($from, $to).ComputeStatistics(1)
        $lineCounts.Add("$lineCount")
    }

    $doc.Close(0)
    $docOpen = $false

    $pagemapNative = [string][System.IO.Path]::Combine($outNative, 'pagemap.json')
    $pagemapText = '{"totalPages": ' + "$totalPages" +
        ', "paragraphs": [' + ($paragraphPairs -join ',') +
        '], "sections": [' + ($sectionPairs -join ',') +
        '], "linesPerPage": [' + ($lineCounts -join ',') + ']}'
    Write-Utf8File $pagemapNative $pagemapText

    # prep.json last: its presence is what marks success.
    $prepNative = [string][System.IO.Path]::Combine($outNative, 'prep.json')
    $prepText = '{"docx": "' + (ConvertTo-JsonText ($docxNative.Replace('\', '/'))) +
        '", "pagemap": "' + (ConvertTo-JsonText ($pagemapNative.Replace('\', '/'))) +
        '", "sourceFormat": "' + $sourceFormat +
        '", "engine": "' + $engine + '"}'
    Write-Utf8File $prepNative $prepText

    Send-Prep "PREP stage=done pages=$totalPages paragraphs=$paragraphCount engine=$engine"
} catch {
    Send-Prep 'PREP error=prep-failed'
    Write-Diag ('layout: ' + $_.Exception.Message)
    if ($docOpen) {
        try {
            $doc.Close(0)
        } catch {
        }
    }
}

# 收尾：退出并释放 COM 对象，否则残留的 WPS 进程会让以后的激活失败。
# Every path that started the engine ends here. Wrappers still held by
# variables would survive the collection and keep the engine alive.
if ($null -ne $doc) {
    try {
        [void][System.Runtime.InteropServices.Marshal]::ReleaseComObject($doc)
    } catch {
    }
}
$doc = $null
$paragraphs = $null
$paragraph = $null
$section = $null
$range = $null
Close-Engine
Stop-Watchdog
exit 0
