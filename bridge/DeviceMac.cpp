#include "DeviceMac.h"

QString selectDeviceMac()
{
    return {};
}
