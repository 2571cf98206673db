/*
 * Turns the two status words into a go-ahead for a process or into up to four display codes.
 * StatusFromBits copies the settings out of the process context and asks an Interpreter in a fixed
 * order. An overriding state ends the work and leaves statuses 2 to 4 at 0. Otherwise status 1
 * comes first, because the later ones are compared with it and blanked where they would repeat it.
 * The rules form ladders in which the first match wins, so moving a test changes the codes.
 */
#include "summary/status_bits.h"

#include "foundation/context.h"

using kvw::StatusMask;

void SetStatusBit(unsigned n, uint32_t* word) {
  if (word != nullptr) *word |= StatusMask(n);
}

void ClearStatusBit(unsigned n, uint32_t* word) {
  if (word != nullptr) *word &= ~StatusMask(n);
}

int GetStatusBit(unsigned n, uint32_t word) { return (word & StatusMask(n)) != 0 ? 1 : 0; }

bool statbitsIsOkForProcess(int process, uint32_t clientStatus, uint32_t yearStatus) {
  auto s = [&](unsigned n) { return GetStatusBit(n, clientStatus) != 0; };
  auto y = [&](unsigned n) { return GetStatusBit(n, yearStatus) != 0; };
  // These five bits block all four processes. Process 2 also wants year bit 1 without bit 3,
  // process 3 either of them: year bits 1 and 3 together refuse 2 and admit 3.
  bool ok = !s(0) && !s(1) && !s(2) && !y(0) && !y(28);
  switch (process) {
    case 1:
    case 4:
      return ok;
    case 2:
      return ok && y(1) && !y(3);
    case 3:
      return ok && (y(3) || y(1));
    default:
      return false;
  }
}

namespace {

// The settings the interpreter reads, taken once from the process context.
struct Settings {
  int taxType;
  int taxYear;
  bool o1, o2, f3, f6, f7;
};

// The common mapping of an e-file code to a display status: the five results
// for codes 1/11, 2, 3/8/13, 4/5/12/14 and any other code (0 and negative included).
int ByCode(int code, int filed, int accepted, int assessed, int other) {
  switch (code) {
    case 1:
    case 11:
      return filed;
    case 2:
      // The same code for all statuses, so it is no parameter; Status1 and Status2Raw return it
      // directly for code 2.
      return 44;
    case 3:
    case 8:
    case 13:
      return accepted;
    case 4:
    case 5:
    case 12:
    case 14:
      return assessed;
    default:
      return other;
  }
}

class Interpreter {
 public:
  Interpreter(const Settings& st, uint32_t clientStatus, uint32_t yearStatus, int mode)
      : st_(st), s_(clientStatus), y_(yearStatus), notMode1_(mode != 1) {}

  bool S(unsigned n) const { return GetStatusBit(n, s_) != 0; }
  bool Y(unsigned n) const { return GetStatusBit(n, y_) != 0; }
  bool T1() const { return st_.taxType == 1; }

  // Status 1 when one of the overriding states decides alone; -1 otherwise.
  int Overriding() const {
    // Tested before client bit 0, so it wins when both are set. Type 1 gives 0 for 2000 and 3 for
    // 2001; other types give 3 in either year.
    if (S(1)) return (T1() && st_.taxYear < 2001) ? 0 : 3;
    if (S(0)) return 0;
    if (S(2)) return 4;
    if (y_ == 0) return 1;
    if (Y(0)) return 4;
    if (Y(28)) return 5;
    return -1;
  }

  int Status1(int code1) const {
    if (Y(6) && Y(9) && !Y(11)) return code1 == 4 ? 48 : 16;
    if (Y(8) && !Y(11) && notMode1_) return 15;
    if (Y(23)) return 43;
    if (Y(21)) return 22;
    if (Y(24)) return 49;
    // Outside mode 1, bit 11 alone gives 17, with bit 27 it gives 14, and with bits 27 and 9 it
    // gives 16.
    if (Y(11) && notMode1_) return Y(27) ? (Y(9) ? 16 : 14) : 17;
    if (Y(19)) return 21;
    if (Y(17)) return 20;
    // With option 1 and bit 6, outside mode 1, this rule stands back for the ones below: bits 3, 6
    // and 14 can then reach 14 instead of stopping at 19.
    if (Y(14) && (!st_.o1 || !Y(6) || !notMode1_)) return 19;
    if (st_.f7 && Y(3) && (!T1() || Y(4)) && !Y(7)) return 9;
    if (st_.o1 && (!T1() || Y(6)) && Y(3) && !Y(8) && notMode1_) {
      // Comes before the codes, so code 2 yields 13 here, and 44 only once client bit 8 is set.
      if (T1() && st_.f3 && !S(8)) return 13;
      if (code1 == 2) return 44;
      if (code1 == 9 || code1 == 10) return 18;
      return 14;
    }
    if (Y(3) && (!T1() || Y(4))) return 18;
    if (T1() && (Y(3) || Y(5)) && !Y(4) && (!st_.f6 || Y(2))) return 23;
    if (Y(1)) return Y(2) ? 8 : (st_.f6 ? 7 : 6);
    return Y(12) ? 2 : 1;
  }

  int Status2(int status1, int code2) const {
    int v = Status2Raw(code2);
    // The five values are 6, 7, 8, 9 and 23 plus 18, the counterparts of those status 1 codes. A
    // sum outside the list stays: 18 with 36 is kept although 36 = 18 + 18.
    if (v == status1 + 18 && (v == 24 || v == 25 || v == 26 || v == 27 || v == 41)) v = 0;
    return v;
  }

  int Status3(int status1, int code3) const {
    if (!Y(5)) return 0;
    int v;
    if (Y(10) && st_.taxYear < 2010 && notMode1_) {
      v = 57;
    } else if (Y(3)) {
      v = (st_.f7 && !Y(7)) ? 53 : ByCode(code3, 54, 55, 56, Y(24) ? 59 : 58);
    } else {
      v = Tail(52, 51, 50);
    }
    // Here 50 to 53 pair with 6 to 9 at a distance of 44. The range matters: 58 beside status 1 =
    // 14 has the same distance and stays.
    if (v == status1 + 44 && v >= 50 && v <= 53) v = 0;
    return v;
  }

  int Status4(int status1, int code4) const {
    if (!Y(4)) return 0;
    int v;
    if (Y(30) && notMode1_) {
      v = 77;
    } else if (Y(10) && st_.taxYear >= 2011) {
      // Differs from the bit 10 rule in Status3: it holds from 2011 on, and in mode 1 too.
      v = 76;
    } else if (Y(3)) {
      v = (st_.f7 && !Y(7)) ? 73 : ByCode(code4, 74, 75, 76, Y(16) ? 79 : 78);
    } else {
      v = Tail(72, 71, 70);
    }
    if (v == status1 + 64 && v >= 70 && v <= 73) v = 0;
    return v;
  }

 private:
  int Status2Raw(int code2) const {
    if (T1() && (Y(3) || Y(4)) && !Y(5)) return 41;
    if (Y(22)) return 40;
    if (Y(31) && notMode1_) return 35;
    if (Y(20)) return 39;
    if (Y(18)) return 38;
    if (st_.o2) {
      if (Y(29) && Y(25)) return 34;
      if (Y(26) && notMode1_) return 33;
      if (T1() && Y(25) && Y(3) && Y(5) && (!st_.f7 || Y(7)) && notMode1_) {
        if (st_.f3 && !S(9)) return 31;
        if (code2 == 2) return 44;
        if (code2 == 9 || code2 == 10) return 36;
        return 32;
      }
      // Code 0 falls through, and the rules below give it the same 37 or 36.
      if (!T1() && code2 != 0 && Y(3) && Y(13) && (!st_.f7 || Y(7)) && notMode1_) {
        return ByCode(code2, 32, 33, 34, Y(15) ? 37 : 36);
      }
    }
    if (Y(15)) return 37;
    if (Y(3) && (T1() ? Y(5) : Y(13))) return (st_.f7 && !Y(7)) ? 27 : 36;
    // Ends the cases with bit 3, so Tail is reached only without it, as in Status3 and Status4.
    if (Y(3)) return 0;
    if (!Y(13)) return 0;
    return Tail(26, 25, 24);
  }

  // The closing steps shared by statuses 2-4: with feature byte 6 the
  // prepared/unprepared pair, else prepared alone, else the base code unless
  // the record is marked done without being started.
  int Tail(int prepared, int unprepared, int base) const {
    if (st_.f6) return Y(2) ? prepared : unprepared;
    if (Y(2)) return prepared;
    return (!Y(12) || Y(1)) ? base : 0;
  }

  // A reference, so the settings must outlive the interpreter.
  const Settings& st_;
  uint32_t s_, y_;
  bool notMode1_;
};

}  // namespace

void StatusFromBits(unsigned char* status1, unsigned char* status2, unsigned char* status3,
                    unsigned char* status4, uint32_t clientStatus, uint32_t yearStatus, int mode,
                    signed char code1, signed char code2, signed char code3, signed char code4) {
  const kvw::Context& c = kvw::Ctx();
  // Filled by position: the order must match the fields of Settings, and two swapped flags would
  // still compile.
  const Settings st{c.taxType,
                    c.taxYear,
                    c.statusOption1,
                    c.statusOption2,
                    c.thirdFeatureSwitch,
                    c.user.featureByte6 != 0,
                    c.user.featureByte7 != 0};
  Interpreter in(st, clientStatus, yearStatus, mode);

  int out[4] = {0, 0, 0, 0};
  out[0] = in.Overriding();
  if (out[0] < 0) {
    out[0] = in.Status1(code1);
    // 43 suppresses status 2 alone; for tax type 2, statuses 3 and 4 are still worked out.
    if (out[0] != 43) out[1] = in.Status2(out[0], code2);
    if (st.taxType == 2) {
      out[2] = in.Status3(out[0], code3);
      out[3] = in.Status4(out[0], code4);
    }
  }
  unsigned char* dst[4] = {status1, status2, status3, status4};
  for (int i = 0; i < 4; ++i) {
    if (dst[i] != nullptr) *dst[i] = static_cast<unsigned char>(out[i]);
  }
}
