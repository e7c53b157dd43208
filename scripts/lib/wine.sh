# Wine for the test runners. Sourced, not run; plain sh.
# Sets wine (the 64-bit loader; empty when Wine is not installed) and wine_start, the
# words to put before it: "$wine" is started as  $wine_start "$wine" program ...
wine=$(command -v wine64 || ls /usr/lib/wine/wine64 2>/dev/null || command -v wine)
# Wine 8 loses about one process start in seven thousand, whether the machine is busy
# or not: the new process ends at once ("failed to map the shared user data:
# c0000018") and its parent is told "Internal error". It happens when address
# randomisation places a mapping where Wine keeps a region of fixed address; without
# randomisation the layout is the same at every start, and none is lost. Every process
# of a prefix descends from a start made this way and keeps it.
wine_start=
if command -v setarch >/dev/null 2>&1; then
    wine_start="setarch $(uname -m) -R"
fi
