// Key derivation: GenHash turns a caller's text into a key of up to 512 bytes
// (the flat API derives the scrambler's key from a text with it).
#pragma once

#include "foundation/export.h"
#include "kvwflat/kvwflat.h"

// Fills out[0..outLen) with a key derived from data[0..dataLen): the data
// repeated end to end, XORed with one Game of Life generation of itself seen
// as a square bit grid on a torus, then with a tempered counter stream seeded
// by the data's byte sum. 1, or 0 (out zeroed as far as it reaches) when out
// or data is null or outLen is 0 or over 512.
KVW_C_API int GenHash(const unsigned char* data, unsigned int dataLen, unsigned char* out,
                      unsigned int outLen);
