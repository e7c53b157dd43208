#pragma once

#include <QString>

struct LayoutResult;

// The text the page receives with a layout job's end: empty on success, else the
// layout family's text for the result's code, the one table of them.
QString layoutErrorText(const LayoutResult &result);
