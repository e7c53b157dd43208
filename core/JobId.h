#pragma once

#include <QString>

// A fresh job id: the first 16 lower-case hex digits of a random UUID.
QString newJobId();
