#pragma once

// The version this client reports and compares against: major 2, minor 31.
inline constexpr char kClientVersion[] = "2.31";
inline constexpr int kClientVersionMajor = 2;
inline constexpr int kClientVersionMinor = 31;
