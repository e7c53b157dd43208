#pragma once

// A minimal test runner for the Win32 side of the platform layer. It is cross-compiled
// with mingw-w64 and run under Wine, where Qt is not available.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace wincheck {

struct Case
{
    const char *name;
    std::function<void()> body;
};

std::vector<Case> &registry();
void fail(const char *file, int line, const std::string &what);
bool currentFailed();

struct Registrar
{
    Registrar(const char *name, std::function<void()> body) { registry().push_back({name, std::move(body)}); }
};

} // namespace wincheck

#define WIN_CASE_JOIN2(a, b) a##b
#define WIN_CASE_JOIN(a, b) WIN_CASE_JOIN2(a, b)
#define WIN_CASE(name)                                                                          \
    static void name();                                                                         \
    static const wincheck::Registrar WIN_CASE_JOIN(registrar_, name)(#name, name);              \
    static void name()

#define WIN_CHECK(condition)                                                                    \
    do {                                                                                        \
        if (!(condition))                                                                       \
            wincheck::fail(__FILE__, __LINE__, #condition);                                     \
    } while (0)
