#pragma once

#include <QString>

// The device identifier: 12 upper-case hex digits of one adapter's hardware
// address, or empty when no adapter qualifies.
QString selectDeviceMac();
