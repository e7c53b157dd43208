#pragma once

class QWidget;
class ShellBridge;

// Hands the bridge a widget main window: its window operations, and the parent of the
// file exchange's open-file dialog.
void attachBridgeWindow(ShellBridge *bridge, QWidget *window);
