// How member records travel to and from their sections: the member fields of
// the record header, and packing sized so that no stored record is ever cut.
#pragma once

#include <cstdint>
#include <vector>

namespace kvw::codec {

inline constexpr unsigned kHeaderSize = 18;

// The 24-bit data length of a record header.
uint32_t DataLength(const uint8_t* header);
void SetDataLength(uint8_t* header, uint32_t length);
// A header of zeros carrying a member record's ids (low 16 bits at offsets 0
// and 12) and its data length.
void PutMemberHeader(uint8_t* header, int recordId, int planId, uint32_t dataLength);

// Packs a plain record buffer, scrambled when a scrambler exists, into
// *packed. False with the packing code, or with kMemRecErrTooLarge when the
// packed form would not fit the stored format.
bool PackForSection(const uint8_t* plain, unsigned plainLength, std::vector<uint8_t>* packed,
                    int* code);

// Unpacks a section's bytes (which are modified) into plain, as UnpackRecBuff
// does: a stream cut short after at least 300 bytes comes back as its readable
// start with code 0, for the callers that salvage what they can.
bool Unpack(uint8_t* packed, unsigned packedLength, uint8_t* plain, unsigned capacity,
            unsigned* plainLength, int* code);
// The same for a record that is to be used as sound: only the whole record
// passes. A stream that ends early fails with the expander's code for it (4),
// whatever was expanded before the end; a payload longer than its header's
// data length fails as bad data (3).
bool UnpackWhole(uint8_t* packed, unsigned packedLength, uint8_t* plain, unsigned capacity,
                 unsigned* plainLength, int* code);

}  // namespace kvw::codec
