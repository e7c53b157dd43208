#pragma once

#include <QByteArray>
#include <QString>

// This installation's own random identity for the user: 128 bits drawn once from the
// system's random source and kept in the per-user data folder. It says nothing about
// the machine (no hardware address, no install time) and leaves it only as the input
// of keyed hashes, such as the staged rollout's.
namespace InstallId {

// The 16 bytes, created and stored on first use. Empty when none is stored and none can
// be stored: a fresh id at every start would not be stable.
QByteArray obtain(const QString &folder);
// The file in the per-user data folder.
QString filePath(const QString &folder);
// obtain() in the application-data folder.
QByteArray forThisUser();

} // namespace InstallId
