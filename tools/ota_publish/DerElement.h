#pragma once

// Reads one DER element at cursor, which must carry the given tag: its content is
// [begin, end) and cursor moves past it. False when the element is not there whole.
// Both signers read the key's DER structure with it.
bool derElement(const unsigned char *&cursor, const unsigned char *limit, unsigned char tag,
                const unsigned char *&begin, const unsigned char *&end);
