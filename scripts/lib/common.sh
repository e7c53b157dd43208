# Shared by scripts/test and scripts/run: Debian packages, the build folder, the build.
# Sourced, not run.

ORVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ORVEX_BUILD=${ORVEX_BUILD:-$ORVEX_ROOT/build}
# Development builds talk to the local vendor service on this port.
ORVEX_LOCAL_PORT=47631
ORVEX_LOCAL_BASE=http://127.0.0.1:$ORVEX_LOCAL_PORT

ORVEX_PACKAGES=(
    qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libgl-dev libssl-dev
    ninja-build pkg-config python3 openssl curl nginx-light
    xvfb xauth xdotool x11-utils xcompmgr openbox imagemagick libxcb1-dev fonts-noto-cjk qt6-translations-l10n
    libarchive-tools strace libzstd-dev tinyproxy iproute2
    libreoffice-writer-nogui python3-uno libreoffice-script-provider-python bubblewrap
    fonts-crosextra-carlito fonts-crosextra-caladea fonts-arphic-gbsn00lp fonts-arphic-gkai00mp fonts-liberation2
    python3-docx python3-lxml poppler-utils
    g++-mingw-w64-x86-64 wine wine64
    nsis desktop-file-utils dpkg-dev file
    clang libclang-rt-14-dev ccache
)

orvex_as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# The Debian packages of ORVEX_PACKAGES (and any given here) that are missing.
orvex_install_packages() {
    local missing=() pkg
    for pkg in "${ORVEX_PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        orvex_as_root apt-get update -q
        orvex_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}

# What only the tests use: the PowerShell parser that checks the layout script, from
# the npm registry.
orvex_install_test_tools() {
    # Node.js may come from elsewhere with its own npm; Debian's is only a fall-back.
    command -v npm >/dev/null 2>&1 || orvex_install_packages nodejs npm
    if [ -f "$ORVEX_ROOT/tools/ps_parse/package-lock.json" ] && [ ! -d "$ORVEX_ROOT/tools/ps_parse/node_modules" ]; then
        (cd "$ORVEX_ROOT/tools/ps_parse" && npm ci --no-audit --no-fund --loglevel=error)
    fi
}

# Compiles go through ccache when it is there. Paths inside the tree are taken relative
# to it, so that another clone of the tree on the same machine finds the same entries.
ORVEX_LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ORVEX_ROOT} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
    ORVEX_LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

orvex_configure() {
    cmake -S "$ORVEX_ROOT" -B "$ORVEX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DORVEX_SERVICE_BASE_URL="$ORVEX_LOCAL_BASE" "${ORVEX_LAUNCHER[@]}" "$@"
}

# Configures with the given options and builds everything.
orvex_build() {
    orvex_configure "$@"
    cmake --build "$ORVEX_BUILD" --parallel "$(nproc)"
}
