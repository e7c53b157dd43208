/*
 * Builds a failure's text from two parts: a fixed one chosen by the code and a detail supplied by
 * the failing step. updateFailureText() simply joins them, so the punctuation between the two has
 * to come from the fixed text or from the detail itself.
 */
#include "update/UpdateError.h"

QString updateErrorText(UpdateError code)
{
    switch (code) {
    case UpdateError::None:
        return QString();
    case UpdateError::SilentTimeout:
        return QStringLiteral("静默更新超时");
    case UpdateError::ScanFailed:
        // The colon is the full-width one, unlike the per-file texts below.
        return QStringLiteral("准备更新失败：");
    // No colon here: updateTransferDetail() brings its own brackets and separator.
    case UpdateError::FileDownloadFailed:
    case UpdateError::PackageDownloadFailed:
        return QStringLiteral("下载失败");
    case UpdateError::FileDigestMismatch:
        return QStringLiteral("文件校验失败: ");
    case UpdateError::FileNotReplaced:
        return QStringLiteral("无法写入文件: ");
    case UpdateError::FileNotWritten:
        return QStringLiteral("写入失败: ");
    case UpdateError::PackageFileNotCreated:
        return QStringLiteral("无法创建下载临时文件（磁盘已满或无权限）");
    case UpdateError::PackageNotReadable:
        return QStringLiteral("下载文件读取失败");
    case UpdateError::PackageDigestMismatch:
        return QStringLiteral("更新包校验失败，已取消安装");
    case UpdateError::PackageNotUnpacked:
        return QStringLiteral("更新包解压失败");
    case UpdateError::PackageIncomplete:
        return QStringLiteral("更新包内容不完整");
    case UpdateError::ListNotWritten:
        return QStringLiteral("无法写入更新清单");
    case UpdateError::UpdaterNotCopied:
        return QStringLiteral("无法启动更新程序");
    case UpdateError::UpdaterNotStarted:
        return QStringLiteral("无法启动更新程序（可能被杀毒软件拦截）");
    // The program's and the listing's texts say it all.
    case UpdateError::ArchiveProgramFailed:
    case UpdateError::ArchiveUnsafe:
        return QString();
    // QProcess's own words for it, which the journal has always shown.
    case UpdateError::ArchiveTimedOut:
        return QStringLiteral("Process operation timed out");
    }
    // Reached only by a number that is no enumerator, which a cast from an integer result code
    // could produce.
    return QString();
}

QString updateFailureText(UpdateError code, const QString &detail)
{
    // Without this, a detail passed along with None would read as a failure.
    if (code == UpdateError::None)
        return QString();
    return updateErrorText(code) + detail;
}

QString updateTransferDetail(const QString &errorText, const QString &path)
{
    const QString cause = QStringLiteral("（%1）").arg(errorText);
    // Both places are filled in one call, so a "%2" inside the error text stays as it is. Error
    // "timeout" and path "a.dll" give "（timeout）: a.dll".
    return path.isEmpty() ? cause : QStringLiteral("%1: %2").arg(cause, path);
}
