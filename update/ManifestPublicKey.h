#pragma once

#include "platform/Rs256Verify.h"

// The vendor's public key that every update manifest must be signed with. Its
// source is generated at build time from the PEM file named by the CMake cache
// variable ORVEX_MANIFEST_PUBLIC_KEY.
extern const platform::Rs256PublicKey kManifestPublicKey;
