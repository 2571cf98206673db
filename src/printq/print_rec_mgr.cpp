/*
 * Turns a member's chained print-queue buffers into a stream of elements. Construction sizes one
 * work area, fetches the chain and rewinds; Decode then takes a code byte and its operands through
 * ReadByte and ReadLE, which pass to the next buffer when the current one runs out. All buffers
 * share the work area, so loadedInWork_ tells whose bytes it holds, while current_, offset_ and
 * end_ give the reading position. Seek and Rewind restart reading elsewhere and drop a paragraph
 * being delivered, whose lines Decode otherwise hands out one per call before it reads on.
 */
#include "printq/print_rec_mgr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "flatapi/kvflat_op.h"
#include "member/bytes.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_para.h"
#include "printq/print_kw_source.h"
#include "printq/print_output.h"
#include "printq/print_text.h"

namespace bytes = kvw::bytes;
namespace pq = kvw::pq;

// ----- the member's records

bool MemberBufferSource::ReadBuffer(int record, int plan, uint8_t* buffer, unsigned capacity,
                                    unsigned* length, int* error) {
  *length = 0;
  *error = 0;
  CMemRec* rec = member_ != nullptr ? member_->GetRec(record, plan) : nullptr;
  // Returns with error still 0, which Fetch records as a missing buffer rather than a failed one.
  if (rec == nullptr) return false;
  if (rec->Get(buffer, capacity, length, true)) return true;
  // A record that exists but could not be read tells why.
  if (rec->GetLoadError() != 0) *error = rec->GetLoadError();
  return false;
}

// Gives 0 for a record that is missing or failed to load; Init then uses its minimum work size.
unsigned MemberBufferSource::BufferLength(int record, int plan) {
  CMemRec* rec = member_ != nullptr ? member_->GetRec(record, plan) : nullptr;
  if (rec == nullptr) return 0;
  unsigned got = 0;
  // Loads the record when needed; the null buffer makes Get stop there.
  rec->Get(nullptr, 0, &got, true);
  return rec->IsLoaded() && !rec->IsLoadFailed() ? rec->GetRecLen() : 0;
}

// ----- construction

PrintRecMgr::PrintRecMgr(CFamMemAllData* member, int selector, int taxType, bool trace)
    : source_(std::make_unique<MemberBufferSource>(member)), member_(member), taxType_(taxType) {
  if (member != nullptr) {
    clientId_ = member->GetClientId();
    taxYear_ = member->GetTaxYear();
    unsigned plan = static_cast<unsigned>(pq::PlaceOfSelector(selector).plan);
    // The manager obtained here goes back through KVFlatOp(6) in the destructor, after its
    // Cleanup.
    paragraphs_ = reinterpret_cast<CMemRecParaMgr*>(KVFlatOp(5, member, &plan));
  }
  Init(selector, trace);
  if (member != nullptr)
    kwSource_.reset(new (std::nothrow) PrintKwSource(member, selector, taxType));
}

// Takes over the paragraph manager as well as the source: the destructor cleans up and gives back
// whichever manager paragraphs_ holds. No keyword source is set up here, as there is no member to
// read from.
PrintRecMgr::PrintRecMgr(std::unique_ptr<PrintBufferSource> source, CMemRecParaMgr* paragraphs,
                         int selector, int taxType, int taxYear, bool trace)
    : source_(std::move(source)), paragraphs_(paragraphs), taxType_(taxType), taxYear_(taxYear) {
  Init(selector, trace);
}

void PrintRecMgr::Init(int selector, bool trace) {
  const pq::QueuePlace place = pq::PlaceOfSelector(selector);
  plan_ = place.plan;
  recordBase_ = place.recordBase;
  trace_ = trace;
  // The paragraphs are read now, with the queue.
  if (paragraphs_ != nullptr) paragraphs_->GetPara(0, 0, false);
  const unsigned first = source_ ? source_->BufferLength(recordBase_, plan_) : 0;
  // A first record of 2000 bytes gives a work area of 65535, one of 70000 bytes gives 70000.
  const unsigned size = std::max(65535u, first);
  // The trailing () zeroes the area, so TraceLoad can look at the overflow mark even if nothing
  // was ever loaded.
  work_.reset(new (std::nothrow) uint8_t[size]());
  workSize_ = work_ ? size : 0;
  // Read the whole chain at once; later loads of these buffers take the
  // member's copies, so a queue another process commits meanwhile cannot
  // mix into this one.
  for (int n = 0; n < pq::kMaxBuffers; ++n) {
    unsigned length = 0;
    // Fetch has to be tested first: it fails when work_ could not be allocated, and the chain flag
    // means something only in a header just loaded.
    if (!Fetch(n, &length) || work_[pq::kChainFlag] == 0) break;
  }
  Rewind();
  // These fields come from buffer 0 alone, which Rewind has just brought back into work_ after the
  // loop went down the chain. If it could not be loaded they keep their initial values.
  if (loadedInWork_ == 0) {
    version_ = bytes::GetI16(work_.get() + pq::kVersion);
    language_ = static_cast<char>(work_[pq::kLanguage]);
    date_ = bytes::GetI32(work_.get() + pq::kDate);
  }
}

PrintRecMgr::~PrintRecMgr() {
  if (paragraphs_ != nullptr) {
    paragraphs_->Cleanup();
    KVFlatOp(6, paragraphs_, nullptr);
  }
}

// ----- buffers

bool PrintRecMgr::Fetch(int n, unsigned* length) {
  *length = 0;
  if (n < 0 || n >= pq::kMaxBuffers || workSize_ == 0 || !source_) return false;
  BufferState& state = states_[n];
  // A buffer once found missing or failed is not asked for again, and work_ keeps what it held.
  if (state.kind == BufferState::kMissing || state.kind == BufferState::kFailed) return false;
  if (loadedInWork_ == n) {
    *length = loadedLength_;
    return true;
  }
  // A read that fails may already have overwritten part of work_, so the area is marked as
  // nobody's first. Seek relies on this mark to load the current buffer again.
  loadedInWork_ = -1;
  int error = 0;
  if (!source_->ReadBuffer(recordBase_ + n, plan_, work_.get(), workSize_, length, &error)) {
    state.kind = error != 0 ? BufferState::kFailed : BufferState::kMissing;
    state.error = error;
    // Only the first error is kept. BuildIndex copies it, so that Find can tell a queue cut short
    // from a page that does not exist.
    if (error != 0 && readError_ == 0) readError_ = error;
    return false;
  }
  // A record too short for its header holds no stream.
  if (*length < pq::kFixedHeader) {
    state.kind = BufferState::kMissing;
    return false;
  }
  state.kind = BufferState::kLoaded;
  loadedInWork_ = n;
  loadedLength_ = *length;
  return true;
}

// Moves the position to buffer n even when the load fails: the buffer then counts as empty and
// unchained, so reading ends at once. LoadNext, in contrast, leaves the position alone on failure.
bool PrintRecMgr::LoadBuffer(int n) {
  unsigned length = 0;
  const bool ok = Fetch(n, &length);
  current_ = std::clamp(n, 0, 255);
  if (!ok) {
    offset_ = streamStart_ = end_ = 0;
    chain_ = false;
  } else {
    end_ = length;
    // A header size past the record's end leaves the buffer no stream bytes.
    streamStart_ = std::min<uint32_t>(bytes::GetU16(work_.get() + pq::kHeaderSize), length);
    offset_ = streamStart_;
    chain_ = work_[pq::kChainFlag] != 0;
  }
  TraceLoad(n, ok, length);
  return ok;
}

bool PrintRecMgr::LoadNext(int n) {
  unsigned length = 0;
  const bool ok = Fetch(n, &length);
  TraceLoad(n, ok, length);
  if (!ok) return false;
  current_ = n;
  end_ = length;
  // In a 5000-byte record a header size of 100 starts the stream at byte 100; one of 6000 is cut
  // to 5000, leaving nothing to read, and ReadByteSlow goes on to the next buffer if the chain
  // flag is set.
  streamStart_ = std::min<uint32_t>(bytes::GetU16(work_.get() + pq::kHeaderSize), length);
  offset_ = streamStart_;
  chain_ = work_[pq::kChainFlag] != 0;
  return true;
}

bool PrintRecMgr::ReadByteSlow(uint8_t* b) {
  // Buffers without stream bytes are passed over; the end of the chain (or a
  // buffer that cannot be loaded) ends the stream without moving the
  // position, until Seek or Rewind.
  while (offset_ >= end_) {
    // Testing atEnd_ first keeps reads past the end from trying, and tracing, the same load again.
    // Buffer 9 is the last one even if its chain flag is set.
    if (atEnd_ || !chain_ || current_ + 1 >= pq::kMaxBuffers || !LoadNext(current_ + 1)) {
      atEnd_ = true;
      return false;
    }
  }
  *b = work_[offset_++];
  return true;
}

// Builds the value low byte first: 0x34 then 0x12 gives 0x1234, even when the two lie in different
// buffers. Bytes past the end of the stream count as 0, so an element cut short still comes out
// and the next Decode returns false. n may be at most 8, the width of the result.
uint64_t PrintRecMgr::ReadLESlow(int n) {
  uint64_t value = 0;
  for (int i = 0; i < n; ++i) {
    uint8_t b = 0;
    ReadByte(&b);
    value |= uint64_t{b} << (8 * i);
  }
  return value;
}

void PrintRecMgr::SkipText() {
  for (;;) {
    // Worked out anew on each round, because ReadByte below may have put the next buffer into
    // work_ and moved offset_. With offset_ at 200 and the NUL at 204, reading goes on at 205.
    const uint8_t* from = work_.get() + offset_;
    if (const void* nul = std::memchr(from, 0, end_ - offset_)) {
      offset_ += static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - from) + 1;
      return;
    }
    offset_ = end_;
    uint8_t c = 0;
    if (!ReadByte(&c) || c == 0) return;
  }
}

void PrintRecMgr::Rewind() {
  EndParagraph();
  atEnd_ = false;
  LoadBuffer(0);
}

// The offset is taken as given, so it must come from Tell or from an element read from the stream.
// Returns false if the buffer could not be loaded.
bool PrintRecMgr::Seek(const PrintPos_t& position) {
  EndParagraph();
  atEnd_ = false;
  bool ok = true;
  // An equal buffer number is not enough: a failed LoadNext leaves current_ as it was but may have
  // spoiled work_.
  if (position.buffer != current_ || loadedInWork_ != current_) ok = LoadBuffer(position.buffer);
  // Has to follow LoadBuffer, which sets offset_ to the start of the stream.
  offset_ = position.offset;
  return ok;
}

void PrintRecMgr::EndParagraph() {
  paraActive_ = false;
  para_ = nullptr;
  paraLine_ = 0;
}

void PrintRecMgr::TraceLoad(int n, bool ok, unsigned length) {
  if (!trace_ || !work_) return;
  const uint8_t* h = work_.get();
  if (!ok) {
    pq::Output("Failed reading next buffer\n");
    // No new header was accepted, so this tests whatever work_ holds at this point.
    if (h[pq::kOverflow] == 'X') {
      pq::Output(
          "\n///////////////////////////////////\n"
          "///                             ///\n"
          "///  O V E R F L O W !!!!!!!!   ///\n"
          "///                             ///\n"
          "///////////////////////////////////\n");
    }
    return;
  }
  const std::string name(bytes::FieldText(h + pq::kName, pq::kNameWidth));
  pq::Output("\nClient # %ld,  Name : %s\n", static_cast<long>(bytes::GetI32(h + pq::kLeadingWord)),
             name.c_str());
  pq::Output("Buffer number: %d, Hdr+Variable data length: %d\n", n, static_cast<int>(length));
  pq::Output("Version:  %d\n", bytes::GetI16(h + pq::kVersion));
  // The creation time as ctime writes it (its text ends in a newline).
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = bytes::GetI32(h + pq::kDate);
  // A negative time is not converted and prints an empty date.
  const std::tm* tm = t >= 0 ? std::localtime(&t) : nullptr;
  if (tm != nullptr && tm->tm_wday >= 0 && tm->tm_wday < 7 && tm->tm_mon >= 0 && tm->tm_mon < 12) {
    pq::Output("Date: %.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays[tm->tm_wday], kMonths[tm->tm_mon],
               tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, tm->tm_year + 1900);
  } else {
    pq::Output("Date: \n");
  }
  pq::Output("Destination: %lX\n", static_cast<unsigned long>(bytes::GetU32(h + pq::kDestination)));
  pq::Output("Lang: %c        \n", static_cast<char>(h[pq::kLanguage]));
  pq::Output("HeaderSize: %d\n", bytes::GetU16(h + pq::kHeaderSize));
  pq::Output("BufferSize: %d\n", bytes::GetI16(h + pq::kBufferSize));
  pq::Output("ChainBuffer: %d\n", h[pq::kChainFlag]);
  pq::Output("Overflow: %d (binary) \n", h[pq::kOverflow]);
  // Each account prints up to its width, stopping at a NUL; the block lies
  // inside the record only for the tax types that have it.
  auto account = [&](const char* label, pq::AccountField f, const char* tail) {
    // Keeps the field inside the record: the Quebec account at offset 127, 18 wide, shrinks to 3
    // characters in a record of 130 bytes and to none in one of 127.
    const unsigned width = f.offset < length ? std::min(f.width, length - f.offset) : 0;
    const std::string text(bytes::FieldText(h + f.offset, width));
    pq::Output("%s%s%s", label, text.c_str(), tail);
  };
  if (taxType_ >= 2 && taxType_ <= 4) {
    account("YearEnd     ", pq::kYearEnd, " \n");
    account("FederalAcct ", pq::kFederalAccount, "\n");
    account("QuebecAcct  ", pq::kQuebecAccount, " \n");
  }
  if (taxType_ == 2 || taxType_ == 4) {
    account("OntarioAcct ", pq::kOntarioAccount, " \n");
    account("AlbertaAcct ", pq::kAlbertaAccount, " \n");
    account("BCAcct      ", pq::kBcAccount, " \n");
    account("SaskAcct    ", pq::kSaskAccount, " \n");
    account("ManAcct     ", pq::kManitobaAccount, " \n");
  }
  pq::Output("\n");
}

// ----- elements

bool PrintRecMgr::NextElement(PrintElem_t* element) {
  return element != nullptr && Decode(element, kAllTexts);
}

// textFor picks the elements whose value is formatted: all, none or those of one keyword. The
// operands are consumed in each case, since the next code byte is found only by reading past them.
// Returns false only when the stream has no further code byte.
bool PrintRecMgr::Decode(PrintElem_t* e, int64_t textFor) {
  e->position = 0;
  e->buffer = 0;
  e->text[0] = '\0';
  // Further lines of a paragraph come from para_, not from the stream, so their position stays 0
  // and is no place to Seek to. When no line is left, the same call goes on to the next stream
  // element.
  if (paraActive_) {
    e->keyword = paraKeyword_;
    if (para_ != nullptr && para_->GetNextLine(e->text, pq::kMaxElementText + 1, &paraLine_)) {
      e->code = pq::kParagraph;
      return true;
    }
    e->text[0] = '\0';
    EndParagraph();
  }
  for (;;) {
    // Taken again for each code byte, so after fillers the position is that of the element itself,
    // and a Seek there decodes it once more.
    const PrintPos_t at = Tell();
    e->position = at.offset;
    e->buffer = at.buffer;
    uint8_t code = 0;
    if (!ReadByte(&code)) return false;
    e->code = code;
    auto wanted = [&] { return textFor == kAllTexts || textFor == e->keyword; };
    switch (code) {
      case pq::kFiller:
        continue;
      case pq::kInteger:
      case pq::kLongInteger: {
        e->keyword = static_cast<int32_t>(ReadLE(2));
        const auto v = static_cast<int32_t>(ReadLE(4));
        if (wanted()) pq::FormatInteger(v, e->text, sizeof e->text);
        return true;
      }
      case pq::kAmount: {
        e->keyword = static_cast<int32_t>(ReadLE(2));
        const auto cents = static_cast<int32_t>(ReadLE(4));
        // 12345 cents reach the formatter as 123.45.
        if (wanted()) pq::FormatFixed2(cents / 100.0, e->text, sizeof e->text);
        return true;
      }
      case pq::kLargeAmount: {
        e->keyword = static_cast<int32_t>(ReadLE(2));
        const auto cents = static_cast<int64_t>(ReadLE(8));
        if (wanted()) pq::FormatFixed2(static_cast<double>(cents) / 100.0, e->text, sizeof e->text);
        return true;
      }
      case pq::kText: {
        e->keyword = static_cast<int32_t>(ReadLE(2));
        if (!wanted()) {
          SkipText();
          return true;
        }
        // Leading blanks are dropped; characters past the 269th are read and dropped.
        size_t n = 0;
        bool leading = true;
        uint8_t c = 0;
        // Runs to the NUL even when the text is full, or the remaining characters would be taken
        // for element codes. Only blanks at the front go: "  AB C" becomes "AB C".
        while (ReadByte(&c) && c != 0) {
          if (leading && c == ' ') continue;
          leading = false;
          if (n < pq::kMaxElementText) e->text[n++] = static_cast<char>(c);
        }
        e->text[n] = '\0';
        return true;
      }
      case pq::kTick:
        e->keyword = static_cast<int32_t>(ReadLE(2));
        // Costs nothing to format, so it is written whatever textFor says.
        std::memcpy(e->text, "1", 2);
        return true;
      case pq::kReference: {
        e->keyword = static_cast<int32_t>(ReadLE(2));
        const auto c1 = static_cast<char>(ReadLE(1));
        const auto c2 = static_cast<char>(ReadLE(1));
        if (wanted()) {
          const char ref[5] = {'W', c1, c2, language_, '\0'};
          // Characters A and B with language E give "~WABE". If the language byte is 0 the string
          // ends early and is padded on the left, giving "~ WAB".
          std::snprintf(e->text, sizeof e->text, "~%4s", ref);
        }
        return true;
      }
      case pq::kShortInteger: {
        e->keyword = static_cast<int32_t>(ReadLE(2));
        // Going through int16_t restores the sign: 0xFFFE becomes -2, not 65534.
        const auto v = static_cast<int16_t>(ReadLE(2));
        if (wanted()) pq::FormatInteger(v, e->text, sizeof e->text);
        return true;
      }
      case pq::kInteger64: {
        e->keyword = static_cast<int32_t>(ReadLE(2));
        const auto v = static_cast<int64_t>(ReadLE(8));
        if (wanted()) pq::FormatInteger(v, e->text, sizeof e->text);
        return true;
      }
      case pq::kNumberPair:
      case pq::kNumberPair20: {
        e->keyword = static_cast<int32_t>(ReadLE(2));
        const auto first = static_cast<unsigned>(ReadLE(2));
        const auto second = static_cast<unsigned>(ReadLE(2));
        e->extra = static_cast<int32_t>(second);
        // Zero padding keeps the two numbers apart at a fixed place: 12 and 345 give "001200345".
        // The second is also left in extra, whether or not the text is wanted.
        if (wanted()) std::snprintf(e->text, sizeof e->text, "%4.4u%5.5u", first, second);
        return true;
      }
      case pq::kTableStart:
        e->keyword = static_cast<int32_t>(ReadLE(2));
        ReadLE(2);
        return true;
      case pq::kMarker10:
      case pq::kMarker12:
      case pq::kMarker16:
      case pq::kTableEnd:
      case pq::kPageEnd:
      case pq::kEndOfQueue:
        e->keyword = 0;
        return true;
      case pq::kParagraph: {
        e->keyword = static_cast<int32_t>(ReadLE(2));
        const auto base = static_cast<int8_t>(ReadLE(1));
        const auto key = static_cast<unsigned>(ReadLE(2));
        const auto instance = static_cast<unsigned>(ReadLE(2));
        // Leaving before paraActive_ is set makes an unwanted paragraph a single element: its
        // lines are not fetched, and the next call reads the stream.
        if (!wanted()) return true;
        if (paragraphs_ == nullptr) {
          // Without a manager one line stands in for the paragraph: key 12, instance 3 and base 1
          // give " Kw 12 Inst 3 ParaDb 1" and a newline.
          std::snprintf(e->text, sizeof e->text, " Kw %d Inst %d ParaDb %d\n", key, instance,
                        static_cast<int>(base));
          return true;
        }
        // Set even if GetPara finds nothing: this call then returns an element with empty text,
        // and the next one sees the null para_, ends the paragraph and reads on.
        paraActive_ = true;
        paraKeyword_ = e->keyword;
        paraLine_ = 0;
        para_ = paragraphs_->GetPara(static_cast<int>(key), instance);
        if (para_ != nullptr &&
            !para_->GetFirstLine(e->text, pq::kMaxElementText + 1, &paraLine_)) {
          e->text[0] = '\0';
        }
        return true;
      }
      case pq::kPageStart: {
        char form[4] = {};
        for (int i = 0; i < 3; ++i) form[i] = static_cast<char>(ReadLE(1));
        ReadLE(1);  // the instance byte: not used
        const auto reason = static_cast<unsigned>(ReadLE(1));
        // Formatted whatever textFor says, and with the form code in front, because BuildIndex
        // decodes without texts and takes the code from the first three characters.
        std::snprintf(e->text, sizeof e->text, "%.3s Inst: %.3d Rsn %u", form, 2, reason);
        return true;
      }
      default:
        // The length of an unknown element cannot be told, so only its code byte is passed over
        // and the byte after it is tried as a code.
        pq::Output(" PrintRecMgr::NextElement : Unidentifiable code %d\n", code);
        continue;
    }
  }
}
