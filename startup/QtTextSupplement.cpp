/*
 * Answers a fixed table of texts by exact match of context and source, so the same word in another
 * context is not translated here.
 */
#include "startup/QtTextSupplement.h"

#include <cstring>

namespace {

struct Text
{
    const char *context;
    const char *source;
    const char *chinese;
};

const Text kTexts[] = {
    {"QAbstractFileIconProvider", "Folder", "文件夹"},
    {"QAbstractFileIconProvider", "File Folder", "文件夹"},
    {"QAbstractFileIconProvider", "Drive", "驱动器"},
    {"QAbstractFileIconProvider", "Shortcut", "快捷方式"},
    {"QAbstractFileIconProvider", "Alias", "快捷方式"},
    {"QAbstractFileIconProvider", "Unknown", "未知"},
};

} // namespace

QString QtTextSupplement::translate(const char *context, const char *sourceText, const char *, int) const
{
    if (!context || !sourceText)
        return QString();
    for (const Text &text : kTexts) {
        if (std::strcmp(context, text.context) == 0 && std::strcmp(sourceText, text.source) == 0)
            return QString::fromUtf8(text.chinese);
    }
    // A null string, unlike an empty one, tells Qt that this translator has no answer and lets it
    // ask the next one.
    return QString();
}
