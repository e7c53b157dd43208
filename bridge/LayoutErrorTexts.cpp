#include "bridge/LayoutErrorTexts.h"

#include "layout/LayoutProtocol.h"
#include "layout/LayoutResult.h"

namespace {

// What a text takes from the result besides its code.
enum class Fill {
    Nothing,
    // %1: the result's detail.
    Detail,
    // %1: the runner's name, %2: the detail.
    RunnerAndDetail,
};

struct Text
{
    LayoutError error;
    const char *text; // UTF-8
    Fill fill;
};

// The codes of the layout programs reach the page as the programs print them; the
// page knows them by these names.
constexpr Text kTexts[] = {
    {LayoutError::None, "", Fill::Nothing},
    {LayoutError::Busy, "排版忙", Fill::Nothing},
    {LayoutError::ProgramUnavailable, "脚本初始化失败", Fill::Nothing},
    {LayoutError::StartFailed, "无法启动本地排版程序(%1): %2", Fill::RunnerAndDetail},
    {LayoutError::TimedOut, "排版超时", Fill::Nothing},
    {LayoutError::ResultMissing, "排版结果缺失", Fill::Nothing},
    {LayoutError::ResultInvalid, "排版结果无效", Fill::Nothing},
    {LayoutError::Failed, "排版失败", Fill::Nothing},
    {LayoutError::NoEngine, LayoutProtocol::kErrorNoEngine, Fill::Nothing},
    {LayoutError::EngineBusy, LayoutProtocol::kErrorEngineBusy, Fill::Nothing},
    {LayoutError::OpenFailed, LayoutProtocol::kErrorOpenFailed, Fill::Nothing},
    {LayoutError::PrepFailed, LayoutProtocol::kErrorPrepFailed, Fill::Nothing},
    {LayoutError::UnsafeDocument, LayoutProtocol::kErrorUnsafeDocument, Fill::Nothing},
    {LayoutError::EngineCrashed, LayoutProtocol::kErrorEngineCrashed, Fill::Nothing},
    // The kept office (LibreOffice) cannot run; the log has the figures.
    {LayoutError::OfficeNoSpace, "本地排版引擎无法启动:磁盘空间不足,请清理磁盘后重试", Fill::Nothing},
    {LayoutError::OfficeProfileUnwritable, "本地排版引擎无法启动:无法写入其配置文件夹", Fill::Nothing},
    {LayoutError::OfficeEnded, "本地排版引擎启动后意外退出", Fill::Nothing},
    // A code this build does not know, as the program printed it.
    {LayoutError::OtherReported, "%1", Fill::Detail},
};

const Text &textOf(LayoutError error)
{
    for (const Text &entry : kTexts)
        if (entry.error == error)
            return entry;
    return textOf(LayoutError::Failed);
}

} // namespace

QString layoutErrorText(const LayoutResult &result)
{
    const Text &entry = textOf(result.error);
    const QString text = QString::fromUtf8(entry.text);
    switch (entry.fill) {
    case Fill::Detail:
        return text.arg(result.detail);
    case Fill::RunnerAndDetail:
        return text.arg(result.runner, result.detail);
    case Fill::Nothing:
        break;
    }
    return text;
}
