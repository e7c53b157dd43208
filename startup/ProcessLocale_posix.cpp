/*
 * Settles the process locale by trying: first what the environment names, then its language with
 * ".UTF-8", then "C.UTF-8". Each try changes the locale at once, and the character set is read
 * back from it before it is accepted. Only a substitute is written to LC_ALL in the environment.
 */
#include "startup/ProcessLocale.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include <langinfo.h>
#include <strings.h>

namespace {

bool codesetIsUtf8()
{
    const char *codeset = nl_langinfo(CODESET);
    return codeset && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
}

// "zh_CN" of "zh_CN.GB18030@euro"; empty for "C" or "POSIX".
std::string languageOf(const char *locale)
{
    if (!locale)
        return {};
    std::string name(locale);
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX")
        return {};
    return name;
}

} // namespace

void ensureUtf8Locale()
{
    const char *given = std::setlocale(LC_ALL, "");
    if (given && codesetIsUtf8())
        return;
    // With "zh_CN.GB18030" in force this gives "zh_CN", so "zh_CN.UTF-8" is tried first.
    const std::string language = languageOf(std::setlocale(LC_CTYPE, nullptr));
    std::string candidates[] = {language.empty() ? std::string() : language + ".UTF-8", "C.UTF-8"};
    for (const std::string &candidate : candidates) {
        if (candidate.empty() || !std::setlocale(LC_ALL, candidate.c_str()) || !codesetIsUtf8())
            continue;
        setenv("LC_ALL", candidate.c_str(), 1);
        return;
    }
    // No UTF-8 locale at all on this system: what was given stays.
    std::setlocale(LC_ALL, "");
}
