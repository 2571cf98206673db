/*
 * Tests the XOR scrambler on its own Encrypt objects, without the process-wide instance. The tests
 * cover the key checksum, the refusal to work without a key, the two ways a key is laid over a
 * payload, and the replacement of one key by another. Expected payloads are worked out byte by
 * byte, apart from Apply.
 */
#include "foundation/encrypt.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(EncryptTest, KeyChecksum) {
  struct Case {
    Bytes key;
    int32_t checksum;
  };
  // The sum starts at 1: {1, 2, 3} gives 1 + 6 = 7, and 0xFE counts as -2, giving -1.
  const Case cases[] = {
      {{1, 2, 3}, 7}, {{0x80}, 1 - 128},  // bytes count as signed
      {{0xFF}, 1},                        // 1 + (-1) = 0 reads as "no key", so it becomes 1
      {{0xFE}, -1},   {Bytes(512, 0x7F), 1 + 512 * 127},
  };
  for (const Case& c : cases) {
    Encrypt e;
    ASSERT_TRUE(e.SetKey(c.key.data(), static_cast<unsigned>(c.key.size())));
    EXPECT_EQ(e.Checksum(), c.checksum);
  }
}

TEST(EncryptTest, WithoutAKeyNothingIsScrambled) {
  Encrypt e;
  Bytes buf = {1, 2, 3};
  EXPECT_EQ(e.Apply(buf.data(), 3, 2), 71);
  const uint8_t key[] = {9};
  EXPECT_FALSE(e.SetKey(key, 0));  // an empty key could never advance over a payload
  EXPECT_EQ(e.Checksum(), 0);
  EXPECT_EQ(e.Apply(buf.data(), 3, 2), 71);
  // A null key is refused whatever its length, and like the empty one it leaves no key behind.
  EXPECT_FALSE(e.SetKey(nullptr, 4));
  ASSERT_TRUE(e.SetKey(key, 1));
  // With a key set, a payload of no bytes succeeds and changes nothing.
  EXPECT_EQ(e.Apply(buf.data(), 0, 2), 0);
  e.ReleaseKey();
  EXPECT_EQ(e.Apply(buf.data(), 3, 2), 71);
  EXPECT_EQ(buf, (Bytes{1, 2, 3}));
}

TEST(EncryptTest, ModesRunOrRestartTheKey) {
  const Bytes key = {0x11, 0x22, 0x44, 0x88};
  const Bytes plain = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  Bytes running = plain;
  for (size_t i = 0; i < running.size(); ++i) running[i] ^= key[i % 4];
  Bytes restarting = plain;  // chunks 4, 4, 2: bytes 0-1 XORed three times, 2-3 twice
  restarting[0] ^= key[0];
  restarting[1] ^= key[1];

  struct Case {
    Bytes payload;
    int mode;
    Bytes expected;
  };
  // Eight bytes are two whole chunks of the 4-byte key, so mode 1 XORs each of the first four
  // twice and the payload comes out unchanged. Three bytes are less than one chunk, so both modes
  // agree.
  const Case cases[] = {
      {plain, 2, running},
      {plain, 1, restarting},
      {plain, 0, restarting},  // every mode but 2 restarts
      {Bytes(plain.begin(), plain.begin() + 8), 1, Bytes(plain.begin(), plain.begin() + 8)},
      {{5, 6, 7}, 1, {5 ^ 0x11, 6 ^ 0x22, 7 ^ 0x44}},
      {{5, 6, 7}, 2, {5 ^ 0x11, 6 ^ 0x22, 7 ^ 0x44}},
  };
  Encrypt e;
  ASSERT_TRUE(e.SetKey(key.data(), 4));
  for (const Case& c : cases) {
    Bytes b = c.payload;
    ASSERT_EQ(e.Apply(b.data(), static_cast<unsigned>(b.size()), c.mode), 0);
    EXPECT_EQ(b, c.expected) << c.mode << " " << c.payload.size();
    ASSERT_EQ(e.Apply(b.data(), static_cast<unsigned>(b.size()), c.mode), 0);
    EXPECT_EQ(b, c.payload) << "applying twice restores";
  }
}

TEST(EncryptTest, SecondKeyReplacesTheFirst) {
  Encrypt e;
  const uint8_t a[] = {1, 2};
  const uint8_t b[] = {0x40};
  ASSERT_TRUE(e.SetKey(a, 2));
  ASSERT_TRUE(e.SetKey(b, 1));
  // 1 + 0x40; nothing of the first key's sum is left.
  EXPECT_EQ(e.Checksum(), 0x41);
  Bytes buf = {0, 0, 0};
  ASSERT_EQ(e.Apply(buf.data(), 3, 2), 0);
  EXPECT_EQ(buf, (Bytes{0x40, 0x40, 0x40}));
}

}  // namespace
