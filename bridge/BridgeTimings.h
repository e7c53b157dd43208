#pragma once

#include "exchange/FileExchangeTimings.h"
#include "layout/LayoutTimings.h"

class LogUploader;

// What the bridge's job families and its log upload count time with: the product's by
// default, shorter in tests.
struct BridgeTimings
{
    LayoutTimings layout;
    FileExchangeTimings fileExchange;
    // The log upload, with its rate limits and time-out; null: the process's own, whose
    // limits hold for every window.
    LogUploader *logUploader = nullptr;
};
