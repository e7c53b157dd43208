#include "updater/PowerCutRecorder.h"

// The power-cut model reads inode numbers; the Win32 test entry point goes without it.
bool PowerCutRecorder::available()
{
    return false;
}

PowerCutRecorder::PowerCutRecorder(const std::string &root, long cutAt, Cut cut, const std::string &countFile)
    : m_root(root)
    , m_cutAt(cutAt)
    , m_cut(cut)
    , m_countFile(countFile)
{
}

PowerCutRecorder::~PowerCutRecorder() = default;

void PowerCutRecorder::before(Change, const std::string &, const std::string &) {}

void PowerCutRecorder::created(const std::string &) {}

void PowerCutRecorder::flushed(const std::string &, bool, bool) {}
