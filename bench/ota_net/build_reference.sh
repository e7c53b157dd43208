#!/bin/bash
# Builds the update host of an earlier commit as the bench's reference, with one
# addition the bench needs of it: --trust-cert <PEM file>, which trusts the HTTPS
# service's certificate for that run. Prints the host's path.
#
#   bench/ota_net/build_reference.sh [commit (default 0b8c231, the update before it
#                                     became jobs)] [output folder]
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
commit=${1:-0b8c231}
out=${2:-${TMPDIR:-/tmp}/orvex-ota-reference-$commit}
mkdir -p "$out/src"
git -C "$here" archive "$commit" | tar -x -C "$out/src"
python3 - "$out/src/tests/ota_delivery/ota_update_host.cpp" <<'PY'
import sys
path = sys.argv[1]
text = open(path, encoding="utf-8").read()
text = text.replace("#include <QTimer>\n", "#include <QTimer>\n#include <QFile>\n#include <QSslCertificate>\n"
                    "#include <QSslConfiguration>\n", 1)
trust = """    for (int i = 1; i + 1 < argc; ++i) {
        QFile pem(QString::fromLocal8Bit(argv[i + 1]));
        if (QByteArray(argv[i]) == "--trust-cert" && pem.open(QIODevice::ReadOnly)) {
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.addCaCertificates(QSslCertificate::fromData(pem.readAll(), QSsl::Pem));
            QSslConfiguration::setDefaultConfiguration(configuration);
        }
    }
"""
marker = "    setOrvexAppNames();\n"
assert marker in text
text = text.replace(marker, marker + trust, 1)
open(path, "w", encoding="utf-8").write(text)
PY
. "$here/scripts/lib/common.sh"
cmake -S "$out/src" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVEX_SERVICE_BASE_URL="$ORVEX_LOCAL_BASE" >/dev/null
cmake --build "$out/build" --target ota_update_host >/dev/null
echo "$out/build/tests/ota_delivery/ota_update_host"
