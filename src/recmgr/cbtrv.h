// Handles of open record-manager files. CBtrv turns method calls into calls of
// BtrvEx and adds its own policies: conflicts (80) are tried again, the security
// record (leading 4-byte key -1) is protected, and writes and removals look the
// record up first. CBtrvEx adds helpers for files of fixed-length records and
// for positional reading.
//
// Buffers: a call's data buffer holds `size` bytes where a size is passed; the
// fixed helpers of CBtrvEx pass GetFixedRecordLen() and so need data buffers of
// that many bytes (a caller whose buffers are a fixed structure states its size
// with SetFixedRecordLen first). A key buffer passed as a pointer receives the
// key of the record found, as the record manager writes it.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/export.h"
#include "recmgr/btrv_ex.h"

// The ten operations below are the first virtual slots, in this order; the
// destructor follows them, virtual so that a handle deleted through a CBtrv
// pointer is destroyed whole.
class KVW_API CBtrv {
 public:
  CBtrv();
  CBtrv(const CBtrv&) = delete;
  CBtrv& operator=(const CBtrv&) = delete;

  // Opens path with the open mode, then keeps private copies of each retry
  // record given for writes, reads and the spare slot. Returns the open's status.
  virtual int Init(const char* path, int mode, const _tag_BtrvRetry_t* retry,
                   const _tag_BtrvRetry_t* writeRetry, const _tag_BtrvRetry_t* readRetry,
                   const _tag_BtrvRetry_t* spareRetry);
  // Opens path; 8 when no position block can be had.
  virtual int Init(const char* path, int mode, const _tag_BtrvRetry_t* retry);
  // Attaches a position block opened and owned by someone else (open mode 98).
  virtual int Init(void* positionBlock);

  // Get Equal on key 0. *length receives the record's length on 0 and 22,
  // *position its position.
  virtual int Read(void* data, unsigned size, unsigned* length, const char* key, int32_t* position);
  virtual int Read(void* data, unsigned size, unsigned* length, int32_t key, int32_t* position);
  // Insert or update the record with this key 0 value.
  virtual int Write(const void* data, unsigned length, const char* key);
  virtual int Write(const void* data, unsigned length, int32_t key);
  // Delete the record with this key 0 value (4 when there is none).
  virtual int Remove(const char* key, const _tag_BtrvRetry_t* retry);
  virtual int Remove(int32_t key, const _tag_BtrvRetry_t* retry);
  // 0 when a record has this key 0 value, 4 when none.
  virtual int Access(int32_t key);
  virtual ~CBtrv();

  // Insert; 998 for the security record unless allowed.
  int Insert(const void* data, unsigned length, int32_t key);
  int GetOpenMode() const { return m_openMode; }
  void SetAllowWriteSecurityRec(bool allow) { m_allowWriteSecurityRec = allow; }

 protected:
  // Every call of the handle goes through here: 3 without a position block;
  // on 0 or 22 *length gets the returned length and, when position is given,
  // the record's position is asked for and that call's status returned.
  int16_t ApiEx(uint16_t operation, void* data, unsigned dataSize, unsigned* length,
                void* keyBuffer, int16_t keyNumber, int32_t* position,
                const _tag_BtrvRetry_t* retry);
  // A call that leaves the key state (internal-key flag, last key number) alone;
  // a null retry means the read retry record. 3 without a position block.
  int16_t Call(uint16_t operation, void* data, unsigned dataSize, unsigned* length, void* keyBuffer,
               int16_t keyNumber, const _tag_BtrvRetry_t* retry);
  // Get Position (default retry), leaving the key state alone.
  int16_t CurrentPosition(int32_t* position);
  uint8_t* PosBlk() const { return m_pPosBlk; }
  // Zeroes the object's key buffer and puts a 4-byte key value in front.
  void LoadOwnKey(int32_t key);

  uint8_t m_keyBuffer[256];
  std::unique_ptr<_tag_BtrvRetry_t> m_pWriteRetry;
  std::unique_ptr<_tag_BtrvRetry_t> m_pReadRetry;
  std::unique_ptr<_tag_BtrvRetry_t> m_pSpareRetry;  // kept, consulted by no operation
  bool m_internalKey;                               // the last call used m_keyBuffer
  int16_t m_lastKeyNumber;
  uint8_t* m_pPosBlk;
  int m_openMode;  // -99 constructed, -9999 opening or failed, 98 attached, else the mode
  bool m_allowWriteSecurityRec;

 private:
  void Release();
  int WriteImpl(const void* data, unsigned length, void* keyBuffer);
  int RemoveImpl(void* keyBuffer, const _tag_BtrvRetry_t* retry);
};

class KVW_API CBtrvEx : public CBtrv {
 public:
  CBtrvEx();

  // Makes sure the fixed record length is known; false when the file cannot tell it.
  bool VerifyFixed();
  // The fixed record length, learned from Stat on first need; 0 when unknown.
  uint16_t GetFixedRecordLen();
  void SetFixedRecordLen(uint16_t length) { m_fixedRecordLen = length; }
  // Stat (bytes 6-9), or 0 on any failure.
  int32_t GetRecordCount();

  // The fixed helpers read GetFixedRecordLen() bytes into data and treat 22 as 0.
  int ReadFixed(void* data, int32_t key, int32_t* position);
  int GetFixed(void* data, const void* key, unsigned keyLength, int16_t keyNumber,
               int32_t* position);
  int GetFixedGTE(void* data, const void* key, unsigned keyLength, int16_t keyNumber,
                  int32_t* position);
  int GetFixedLTE(void* data, const void* key, unsigned keyLength, int16_t keyNumber,
                  int32_t* position);
  int GetFixedFirst(bool first, void* data, int16_t keyNumber, int32_t* position);
  // The record after (or before) *position along keyNumber; re-positions first
  // when the handle has moved since. 8 without a position.
  int GetFixedNext(bool forward, void* data, int16_t keyNumber, int32_t* position);
  int GetFixedByPercentage(void* data, unsigned percent, int16_t keyNumber, int32_t* position);

  int GetByDirectPosition(void* data, unsigned size, unsigned* length, int16_t keyNumber,
                          int32_t position);
  // Makes the record at position the current one along keyNumber; keyOut (or
  // the object's key buffer) receives its key.
  int ReestablishPosition(int32_t position, int16_t keyNumber, void* keyOut);
  int FindPercentage(unsigned* percent, int16_t keyNumber, int32_t position);
  int GetPos(int32_t* position);
  // Step Next, First, Last or Previous; any other operation: *length 0, 99.
  int Step(uint16_t operation, void* data, unsigned size, unsigned* length, int32_t* position);
  using CBtrv::Access;
  int Access(int32_t key, int16_t keyNumber);
  int FtrvAddExtraKeyItem(const char* text, unsigned length, int32_t recordNumber);
  int FtrvClearExtraKeyItem();

  void* GetPosBlk() const { return PosBlk(); }
  // The base name kept in the position block (offset 130).
  const char* GetFileName() const;

 private:
  // 0 when the fixed record length is known, else why it is not.
  int16_t LearnFixedRecordLen();
  // Stat into a 514-byte buffer.
  int16_t Stat(uint8_t (&buffer)[514]);
  int FixedKeyed(uint16_t operation, void* data, const void* key, unsigned keyLength,
                 int16_t keyNumber, int32_t* position);
  int NextAlongKey(bool forward, void* data, int16_t keyNumber, int32_t* position);

  unsigned m_fixedRecordLen;
};
