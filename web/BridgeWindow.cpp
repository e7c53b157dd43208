/*
 * Builds two adapters around the same window and moves ownership of them to the bridge and its
 * file exchange jobs.
 */
#include "web/BridgeWindow.h"

#include "bridge/ShellBridge.h"
#include "exchange/FileExchangeJobs.h"
#include "web/DialogFilePicker.h"
#include "web/WidgetWindowControl.h"

#include <memory>

void attachBridgeWindow(ShellBridge *bridge, QWidget *window)
{
    bridge->setWindow(std::make_unique<WidgetWindowControl>(window));
    bridge->fileExchangeJobs()->setFilePicker(std::make_unique<DialogFilePicker>(window));
}
