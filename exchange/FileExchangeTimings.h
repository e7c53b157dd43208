#pragma once

// The file-exchange jobs' time windows: the product's by default, shorter in tests.
struct FileExchangeTimings
{
    // The web engine holds back the page's calls while a dialog is open and delivers
    // them once it has closed; a pick arriving this soon after was asked while it was open.
    int queuedPickMs = 250;
};
