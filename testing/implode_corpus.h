// Deterministic inputs for the implode coder's tests and benchmark: the kinds of
// bytes records hold (text, keyword areas, zeros, runs, random bytes) and inputs
// that sit on the format's limits (the window's edge, copies of 2 and 518).
// Generated in code so that no large sample files live in the repository.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kvw::testing {

class CorpusRng {
 public:
  explicit CorpusRng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }

 private:
  uint64_t s_;
};

// Prose from a fixed vocabulary of made-up words with a skewed frequency.
inline std::vector<uint8_t> CorpusText(size_t n, uint64_t seed = 1) {
  static const char* const kSyllables[] = {"ta",  "re",  "in",   "on", "co",  "de", "ment", "al",
                                           "ex",  "pro", "tion", "er", "st",  "an", "is",   "ly",
                                           "for", "ca",  "na",   "di", "tax", "in", "come", "ra"};
  CorpusRng rng(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 1500; ++i) {
    std::string w;
    const int parts = 1 + static_cast<int>(rng.Below(4));
    for (int k = 0; k < parts; ++k) w += kSyllables[rng.Below(24)];
    words.push_back(w);
  }
  std::vector<uint8_t> out;
  out.reserve(n + 32);
  bool capital = true;
  while (out.size() < n) {
    // Squaring the draw favours the first words, as word use in prose does.
    const uint32_t r = rng.Below(1000);
    std::string w = words[(r * r / 1000) * 1500 / 1000];
    if (capital) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    capital = false;
    out.insert(out.end(), w.begin(), w.end());
    const uint32_t p = rng.Below(100);
    if (p < 6) {
      out.insert(out.end(), {'.', ' '});
      capital = true;
    } else if (p < 9) {
      out.insert(out.end(), {',', ' '});
    } else if (p < 10) {
      out.insert(out.end(), {'.', '\r', '\n'});
      capital = true;
    } else {
      out.push_back(' ');
    }
  }
  out.resize(n);
  return out;
}

// Keyword areas as member records hold them: a 16-bit keyword, a 16-bit length
// and a value (an amount as text, a small number, a code, or zeros).
inline std::vector<uint8_t> CorpusKeywords(size_t n, uint64_t seed = 2) {
  CorpusRng rng(seed);
  std::vector<uint8_t> out;
  out.reserve(n + 64);
  uint32_t kw = 100;
  while (out.size() < n) {
    kw += 1 + rng.Below(rng.Below(4) == 0 ? 40 : 3);
    if (kw > 9999) kw = 100 + rng.Below(50);
    std::vector<uint8_t> v;
    switch (rng.Below(5)) {
      case 0:
      case 1: {
        char t[24];
        const int len = std::snprintf(t, sizeof t, "%u.%02u",
                                      rng.Below(rng.Below(3) ? 5000 : 900000), rng.Below(100));
        v.assign(t, t + len);
        break;
      }
      case 2:
        v = {static_cast<uint8_t>(rng.Below(3)), 0, 0, 0};
        break;
      case 3:
        v.assign(8 + rng.Below(24), 0);
        break;
      default: {
        static const char* const kCodes[] = {"ON", "QC", "BC", "AB", "Y", "N", "T4", "RRSP"};
        const char* c = kCodes[rng.Below(8)];
        v.assign(c, c + std::char_traits<char>::length(c));
        break;
      }
    }
    out.push_back(static_cast<uint8_t>(kw));
    out.push_back(static_cast<uint8_t>(kw >> 8));
    out.push_back(static_cast<uint8_t>(v.size()));
    out.push_back(0);
    out.insert(out.end(), v.begin(), v.end());
  }
  out.resize(n);
  return out;
}

// XML-like text as records and exports carry it: indented elements from a
// small vocabulary, attributes with keywords, line numbers and codes, and
// amounts, dates and names as content.
inline std::vector<uint8_t> CorpusXml(size_t n, uint64_t seed = 8) {
  static const char* const kElements[] = {"Field", "Amount", "Slip",  "Line", "Box",
                                          "Name",  "Date",   "Value", "Code", "Item"};
  static const char* const kGroups[] = {"Member", "Page", "Table", "Row", "Schedule", "Form"};
  static const char* const kAttrs[] = {"kw", "line", "box", "id", "plan", "type"};
  static const char* const kWords[] = {"Tremblay", "Gagnon", "Roy",   "Smith", "Martin",
                                       "ON",       "QC",     "T4",    "RRSP",  "Y",
                                       "N",        "Ottawa", "Laval", "Marie", "Jean"};
  CorpusRng rng(seed);
  std::string out = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n";
  std::vector<const char*> open;
  char buf[160];
  while (out.size() < n) {
    const std::string indent(2 * open.size(), ' ');
    const uint32_t pick = rng.Below(10);
    if (open.size() < 4 && (open.empty() || pick < 2)) {
      const char* g = kGroups[rng.Below(6)];
      std::snprintf(buf, sizeof buf, "%s<%s id=\"%u\">\r\n", indent.c_str(), g, rng.Below(40));
      out += buf;
      open.push_back(g);
    } else if (pick < 3) {
      out += std::string(2 * (open.size() - 1), ' ') + "</" + open.back() + ">\r\n";
      open.pop_back();
    } else {
      const char* e = kElements[rng.Below(10)];
      const char* a = kAttrs[rng.Below(6)];
      char value[40];
      switch (rng.Below(4)) {
        case 0:
        case 1:
          std::snprintf(value, sizeof value, "%u.%02u", rng.Below(rng.Below(3) ? 3000 : 90000),
                        rng.Below(100));
          break;
        case 2:
          std::snprintf(value, sizeof value, "20%02u-%02u-%02u", 10 + rng.Below(15),
                        1 + rng.Below(12), 1 + rng.Below(28));
          break;
        default:
          std::snprintf(value, sizeof value, "%s", kWords[rng.Below(15)]);
          break;
      }
      std::snprintf(buf, sizeof buf, "%s<%s %s=\"%u\">%s</%s>\r\n", indent.c_str(), e, a,
                    100 + rng.Below(rng.Below(2) ? 60 : 9000), value, e);
      out += buf;
    }
  }
  out.resize(n);
  return std::vector<uint8_t>(out.begin(), out.end());
}

inline std::vector<uint8_t> CorpusRandom(size_t n, uint64_t seed = 3) {
  CorpusRng rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng.Next() >> 56);
  return out;
}

// Runs of one byte, 1 to 1,000 long.
inline std::vector<uint8_t> CorpusRuns(size_t n, uint64_t seed = 4) {
  CorpusRng rng(seed);
  std::vector<uint8_t> out;
  while (out.size() < n)
    out.insert(out.end(), 1 + rng.Below(1000), static_cast<uint8_t>(rng.Below(6)));
  out.resize(n);
  return out;
}

// Random blocks repeated from 4,095, 4,096 and 4,097 bytes back: the last
// source inside the window and the first one outside it.
inline std::vector<uint8_t> CorpusWindowEdge(size_t n, uint64_t seed = 5) {
  CorpusRng rng(seed);
  std::vector<uint8_t> out = CorpusRandom(4097, seed);
  while (out.size() < n) {
    const size_t back = 4095 + rng.Below(3);
    const size_t len = 3 + rng.Below(600);
    for (size_t i = 0; i < len; ++i) out.push_back(out[out.size() - back]);
    for (uint32_t i = rng.Below(20); i > 0; --i) out.push_back(static_cast<uint8_t>(rng.Next()));
  }
  out.resize(n);
  return out;
}

// Random bytes in which byte pairs recur from up to 300 bytes back, so that
// copies of 2 (reaching back at most 256) are the only ones available.
inline std::vector<uint8_t> CorpusPairs(size_t n, uint64_t seed = 6) {
  CorpusRng rng(seed);
  std::vector<uint8_t> out = CorpusRandom(300, seed);
  while (out.size() < n) {
    const size_t back = 1 + rng.Below(300);
    out.push_back(out[out.size() - back]);
    out.push_back(out[out.size() - back]);
    out.push_back(static_cast<uint8_t>(rng.Next()));
  }
  out.resize(n);
  return out;
}

// Random blocks of 517 to 521 bytes, each repeated: copies at the longest
// length, one past it (the end marker's length) and beyond.
inline std::vector<uint8_t> CorpusLongCopies(size_t n, uint64_t seed = 7) {
  CorpusRng rng(seed);
  std::vector<uint8_t> out;
  while (out.size() < n) {
    const size_t len = 517 + rng.Below(5);
    const std::vector<uint8_t> block = CorpusRandom(len, rng.Next());
    for (int r = 0; r < 3; ++r) out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(n);
  return out;
}

// Runs of one byte (1 to 700 long, most 4 to 40), each followed by a few
// bytes that often repeat what followed an earlier run: copies that start
// inside a run and go on past it, from runs near and far, more than a window
// holds.
inline std::vector<uint8_t> CorpusRunTails(size_t n, uint64_t seed = 9) {
  static const uint8_t kBytes[] = {0, ' ', 'A', 0xFF};
  CorpusRng rng(seed);
  std::vector<uint8_t> out;
  std::vector<std::vector<uint8_t>> tails;
  while (out.size() < n) {
    const uint32_t kind = rng.Below(20);
    const size_t len = kind == 0  ? 500 + rng.Below(200)
                       : kind < 3 ? 1 + rng.Below(3)
                                  : 4 + rng.Below(37);
    out.insert(out.end(), len, kBytes[rng.Below(4)]);
    std::vector<uint8_t> tail;
    if (!tails.empty() && rng.Below(2) == 0) {
      tail = tails[tails.size() - 1 -
                   rng.Below(static_cast<uint32_t>(std::min<size_t>(tails.size(), 300)))];
    } else {
      for (uint32_t i = 1 + rng.Below(12); i > 0; --i)
        tail.push_back(static_cast<uint8_t>(rng.Next()));
    }
    out.insert(out.end(), tail.begin(), tail.end());
    tails.push_back(std::move(tail));
  }
  out.resize(n);
  return out;
}

struct CorpusFile {
  std::string name;
  std::vector<uint8_t> bytes;
};

// The interoperability corpus, 0 bytes to 1 MB.
inline std::vector<CorpusFile> ImplodeCorpus() {
  const size_t kMb = size_t{1} << 20;
  return {
      {"empty", {}},
      {"one-byte", {0x41}},
      {"text-200", CorpusText(200)},
      {"text-4k", CorpusText(4096, 11)},
      {"text-64k", CorpusText(65536, 12)},
      {"text-1m", CorpusText(kMb, 13)},
      {"keywords-2k", CorpusKeywords(2000)},
      {"keywords-40k", CorpusKeywords(40000, 21)},
      {"keywords-1m", CorpusKeywords(kMb, 22)},
      {"zeros-100", std::vector<uint8_t>(100)},
      {"zeros-1m", std::vector<uint8_t>(kMb)},
      {"runs-200k", CorpusRuns(200000)},
      {"random-300", CorpusRandom(300)},
      {"random-64k", CorpusRandom(65536, 31)},
      {"random-1m", CorpusRandom(kMb, 32)},
      {"window-edge-100k", CorpusWindowEdge(100000)},
      {"pairs-50k", CorpusPairs(50000)},
      {"long-copies-100k", CorpusLongCopies(100000)},
      {"run-tails-39k", CorpusRunTails(39000)},
  };
}

}  // namespace kvw::testing
