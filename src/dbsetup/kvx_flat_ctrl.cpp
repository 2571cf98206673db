/*
 * Runs the whole conversion from the checked arguments down to the stored records. KvxFlatCtrl
 * builds a Run, Execute makes and opens the master database, Year initialises the library and
 * opens the old files, and Family takes one head through collecting, the marker, Convert and the
 * listing. Results come back as int statuses; Fail keeps the first one in the caller's *error,
 * while a cancel is a flag that Event sets and the loops test. The global managers (g_pCKvDb,
 * g_pCKVFileDir, g_pCFamFileMgr, g_pCSectionMap) are used between KVFlat_Init and KVFlat_Close of
 * one year, so the steps below Year depend on that order.
 */
#include "dbsetup/kvx_flat_ctrl.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kvdb_rec.h"
#include "dbsetup/convert_log.h"
#include "dbsetup/create_db.h"
#include "dbsetup/old_records.h"
#include "family/fam_file_db.h"
#include "family/fam_file_mgr.h"
#include "family/kv_file_dir.h"
#include "family/section_map.h"
#include "flatapi/kvflat_op.h"
#include "foundation/context.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_para.h"
#include "member/mem_rec_perm.h"
#include "platform/env.h"
#include "platform/path.h"
#include "recmgr/cbtrv.h"
#include "recmgr/service_function.h"

namespace kvw::dbsetup {
namespace {

namespace platform = kvw::platform;
using Bytes = std::vector<uint8_t>;

constexpr int kEventYear = 1;
constexpr int kEventPlan = 2;
constexpr int kEventListing = 3;
constexpr int kEventMasterCreate = 4;
constexpr int kEventMasterOpen = 5;
constexpr int kEventYearSkipped = 6;
constexpr int kEventFamilyFailed = 7;
constexpr int kCancel = -1;
// Room offered to each read of an old record. A record that does not fit is reported as
// kRunErrRecordCut and is not stored in part.
constexpr unsigned kReadBuffer = 65535;
// The head counts too: a head with 28 others is the largest family taken.
constexpr size_t kMaxMembers = 29;
constexpr int kParagraphsYear = 7;
constexpr int kParagraphsMaster = 8;
// Print pages take consecutive record types from here: page 0 becomes type 30, page 2 type 32.
constexpr int kPrintFirst = 30;

// A record too short for the number reads as 0, which the link tests take as "no link". The copy
// by memcpy allows any offset, aligned or not.
int32_t I32(const Bytes& r, size_t at) {
  int32_t v = 0;
  if (r.size() >= at + 4) std::memcpy(&v, r.data() + at, 4);
  return v;
}

// A fixed text field up to its first NUL.
std::string Field(const Bytes& r, size_t at, size_t width) {
  // The field also ends at its width or at the end of the record, so a short record gives a
  // shorter or empty text.
  std::string s;
  for (size_t i = 0; i < width && at + i < r.size() && r[at + i] != 0; ++i) {
    s.push_back(static_cast<char>(r[at + i]));
  }
  return s;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string
Format(const char* format, ...) {
  // A longer result is cut to 1,023 characters and its NUL.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The six old files of a year. Absent ones (12) stay null.
struct OldFiles {
  // The one file a year cannot do without; after a successful Open this pointer is set, while the
  // other five must be tested before use.
  std::unique_ptr<CBtrvEx> client;
  std::unique_ptr<CBtrv> year;
  std::unique_ptr<CBtrvEx> print;
  // The same kind of file as year, but of the following tax year. StorePlans reads it for the
  // plans whose target says nextYearFile.
  std::unique_ptr<CBtrv> nextYear;
  std::unique_ptr<CBtrvEx> paragraphs;
  std::unique_ptr<CBtrvEx> yearParagraphs;

  // 0, or the first failing open's status plus its file's offset.
  int Open(const std::string& root, int taxType, int taxYear) {
    struct Step {
      OldFile file;
      int fileYear;
      // Added to a failing status so that one number tells both file and cause: status 30 on the
      // print database gives 4030.
      int offset;
      bool mayBeAbsent;
    };
    // The row number decides the handle's class and the owner in the switch below, so rows cannot
    // be moved or inserted without changing both. The offsets follow the kind of file, not the
    // row: next year's file is the fourth row but has 3000.
    const Step steps[] = {
        {OldFile::kClient, taxYear, 1000, false},   {OldFile::kYear, taxYear, 2000, true},
        {OldFile::kPrint, taxYear, 4000, true},     {OldFile::kYear, taxYear + 1, 3000, true},
        {OldFile::kParagraph, taxYear, 5000, true}, {OldFile::kYearParagraph, taxYear, 6000, true},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
      const Step& s = steps[i];
      std::unique_ptr<CBtrv> handle;
      // Rows 1 and 3 are held as plain CBtrv. The others must be made as CBtrvEx, because the
      // switch casts them down to that class without a check.
      if (i == 1 || i == 3) {
        handle = std::make_unique<CBtrv>();
      } else {
        handle = std::make_unique<CBtrvEx>();
      }
      const std::string path = OldFilePath(root, taxType, s.file, s.fileYear);
      const int rc = handle->Init(path.c_str(), 0, nullptr);
      // The unused handle is dropped here and the owner stays null, which later code reads as "no
      // such file".
      if (rc == recmgr::kStatusFileNotFound && s.mayBeAbsent) continue;
      if (rc != 0) {
        // The files opened by earlier rows are closed again, so a failure leaves none of the six
        // open.
        Close();
        return rc + s.offset;
      }
      // Ownership passes through a raw pointer because the handle has the base type while four of
      // the owners have the derived one.
      CBtrv* h = handle.release();
      switch (i) {
        case 0:
          client.reset(static_cast<CBtrvEx*>(h));
          break;
        case 1:
          year.reset(h);
          break;
        case 2:
          print.reset(static_cast<CBtrvEx*>(h));
          break;
        case 3:
          nextYear.reset(h);
          break;
        case 4:
          paragraphs.reset(static_cast<CBtrvEx*>(h));
          break;
        default:
          yearParagraphs.reset(static_cast<CBtrvEx*>(h));
          break;
      }
    }
    return 0;
  }
  void Close() {
    client.reset();
    year.reset();
    print.reset();
    nextYear.reset();
    paragraphs.reset();
    yearParagraphs.reset();
  }
};

// A record read whole by its 4-byte key 0: 0, 4 when there is none, 22 when
// it is longer than any buffer, else the record manager's status.
int ReadWhole(CBtrv& file, int32_t key, Bytes* out) {
  out->assign(kReadBuffer, 0);
  unsigned length = 0;
  const int rc = file.Read(out->data(), kReadBuffer, &length, key, nullptr);
  // The vector shrinks to the record's true length, and to nothing on failure, so callers can rely
  // on its size.
  out->resize(rc == 0 ? length : 0);
  return rc == recmgr::kStatusBufferTooShort ? kRunErrRecordCut : rc;
}

// The records whose 4-byte number (the start of key 0) is `number`, each read
// whole, in key order.
int ReadAllNumbered(CBtrvEx& file, int32_t number, std::vector<Bytes>* out) {
  // Works in two passes: the first walks key 0 over the fixed parts and notes positions, the
  // second reads each record whole by its position. The walk along the key is thus finished before
  // the first read by position.
  out->clear();
  std::vector<uint8_t> fixed(kReadBuffer);
  // The key is the number followed by four zero bytes, so the greater-or-equal search starts at
  // the number with a zero second half.
  uint8_t key[8] = {};
  std::memcpy(key, &number, 4);
  int32_t position = 0;
  std::vector<int32_t> positions;
  int rc = file.GetFixedGTE(fixed.data(), key, sizeof key, 0, &position);
  // Ends at the first record of another number; the key order puts the records of one number side
  // by side.
  while (rc == 0 && I32(fixed, 0) == number) {
    positions.push_back(position);
    rc = file.GetFixedNext(true, fixed.data(), 0, &position);
  }
  // Running off the file or finding nothing is a normal end and leaves an empty list with status
  // 0.
  if (rc != 0 && rc != recmgr::kStatusEndOfFile && rc != recmgr::kStatusKeyNotFound) return rc;
  for (int32_t at : positions) {
    Bytes r(kReadBuffer);
    unsigned length = 0;
    rc = file.GetByDirectPosition(r.data(), kReadBuffer, &length, 0, at);
    if (rc == recmgr::kStatusBufferTooShort) return kRunErrRecordCut;
    if (rc != 0) return rc;
    r.resize(length);
    out->push_back(std::move(r));
  }
  return 0;
}

// An absent file, or any status other than 0, counts as no record.
bool Exists(CBtrv* file, int32_t key) { return file != nullptr && file->Access(key) == 0; }

// The record is changed in place on its way: CollectMembers converts its texts, then ConvertMember
// sets the member type and inactivity before storing it as the permanent record. List reads its
// names afterwards.
struct Member {
  int32_t number = 0;
  Bytes old;  // the client record, read whole, texts in the Windows code page
};

// Holds the state of one run. root_, the tax type and the log last for the whole run; year_ and
// old_ belong to the year in progress and are replaced by the next call of Year.
class Run {
 public:
  // Tax type 4 uses the number 5013 in folder, database and log names, the others their own: type
  // 1 gives T1 and KV1DB, type 4 gives T5013 and KV5013DB. The type itself still decides how
  // records are read.
  Run(std::string root, int taxType, int* error)
      : root_(std::move(root)),
        taxType_(taxType),
        taxNumber_(taxType == 4 ? 5013 : taxType),
        error_(error) {}

  void Execute(const FlatInit_t& init, int lastYear, int firstYear, int32_t clientId);

 private:
  // The first error stays, whatever fails later. A failure that brings no code becomes 99, since 0
  // would read as success.
  void Fail(int error) {
    if (*error_ == 0) *error_ = error != 0 ? error : kRunErrFailedWithoutCode;
  }
  // Sends an event; an answer of -1 to events 1, 2, 6 and 7 cancels.
  void Event(int event, const std::string& text) {
    // A cancel only sets the flag; nothing is unwound here. The year, family and plan loops look
    // at it and leave in their own order.
    const int answer = ReportProgress(event, text.c_str());
    const bool cancels = event == kEventYear || event == kEventPlan || event == kEventYearSkipped ||
                         event == kEventFamilyFailed;
    if (cancels && answer == kCancel) cancelled_ = true;
  }
  void Log(const std::string& line) { log_.Line(line); }
  void Year(const FlatInit_t& init, CBtrvEx* master, int year, int32_t clientId);
  void AllFamilies();
  void Family(int32_t head, bool single);
  int CollectMembers(int32_t head, bool single, std::vector<Member>* members);
  bool HasData(const std::vector<Member>& members);
  int Convert(int32_t head, std::vector<Member>& members);
  int ConvertMember(CFamFileDB& family, int32_t head, Member& m, bool* cutShort);
  int StorePlans(CFamMemAllData& member, int32_t number, bool* cutShort);
  bool Store(CFamMemAllData& member, int recordType, int plan, const Bytes& bytes, int32_t key,
             int* error);
  void List(const std::vector<Member>& members, const std::string& status);

  std::string root_;
  int taxType_;
  int taxNumber_;
  int* error_;
  int year_ = 0;
  bool cancelled_ = false;
  ConvertLog log_;
  OldFiles old_;
  // Grows when a year starts, so it includes the current year and leaves out skipped ones.
  std::string yearsDone_;
};

void Run::Execute(const FlatInit_t& init, int lastYear, int firstYear, int32_t clientId) {
  platform::Env* env = platform::GetEnv();
  const std::string folder = platform::JoinPath(root_, "T" + std::to_string(taxNumber_));
  const std::string masterPath = platform::JoinPath(folder, Format("KV%dDB", taxNumber_));
  env->CreateDirs(folder);
  // Without an external record manager (20) the master database is made in
  // the own engine's format; an existing one of either format is kept.
  int rc = KVFlat_CreateMasterDB(masterPath.c_str(), 1);
  // Other failures of the first call are not retried in the own format.
  if (rc == recmgr::kStatusRecordManagerInactive) {
    rc = KVFlat_CreateDB(masterPath.c_str(), recmgr::kKindClientMaster, recmgr::kFormatEngine, 1);
  }
  // Status 59 is the database already being there, which is as good as having made it: a second
  // run must open the same clients.
  if (rc == 59) rc = 0;
  auto master = std::make_unique<CBtrvEx>();
  if (rc != 0) {
    Fail(rc);
    Event(kEventMasterCreate, Format("%d %s", rc, masterPath.c_str()));
  } else if ((rc = master->Init(masterPath.c_str(), 0, nullptr)) != 0) {
    Fail(rc);
    Event(kEventMasterOpen, Format("%d %s", rc, masterPath.c_str()));
  } else {
    // Opened only once the master database is usable, so a run that fails before this leaves no
    // log and skips the closing lines below.
    log_.Open(root_, taxNumber_);
    // The wanted years are cut to 1994-2004. For 2005 to 2010 the loop runs from 2005 to 2004,
    // that is not at all, and the run ends without an error.
    for (int y = std::max(firstYear, kFirstOldYear);
         y <= std::min(lastYear, kLastOldYear) && !cancelled_; ++y) {
      Year(init, master.get(), y, clientId);
    }
  }
  // The handle was lent to the library year by year. It goes only now, after the last Year has
  // closed the library.
  master.reset();
  // A cancel replaces an error recorded before it, so the caller sees -1 even when a family had
  // failed.
  if (cancelled_) *error_ = -1;
  if (log_.IsOpen()) {
    const std::string tail = *error_ == -1  ? " Cancelled"
                             : *error_ != 0 ? Format(" Err=%d", *error_)
                                            : std::string();
    Log(std::string(84, '*') + "\n" +
        Format("End T%d  dbpath=\"%s\",%s%s", taxNumber_, root_.c_str(), LogDateText().c_str(),
               tail.c_str()));
    log_.Close();
  }
}

void Run::Year(const FlatInit_t& init, CBtrvEx* master, int year, int32_t clientId) {
  year_ = year;
  // Ends whatever session the caller or the year before left open, so that the next KVFlat_Init
  // starts for this year.
  KVFlat_Close();
  // The caller's record stays as given; the run's copy names the year and
  // the master database.
  FlatInit_t local = init;
  local.rootPath = root_.c_str();
  local.taxYear = year;
  local.clientDb = master;
  // KVFlat_Init returns nonzero for success, the reverse of the statuses used here.
  int rc = KVFlat_Init(&local) != 0 ? 0 : kRunErrInit;
  if (rc == 0) rc = old_.Open(root_, taxType_, year);
  if (rc != 0) {
    Fail(rc);
    Event(kEventYearSkipped, Format("%d %d %s", rc, year, root_.c_str()));
    old_.Close();
    KVFlat_Close();
    return;
  }
  yearsDone_ += Format("%d_", year);
  // Counts client records, not families: a couple with two dependants counts four.
  const int records = old_.client->GetRecordCount();
  Event(kEventYear, Format("%d %d %s%cT%d%c%d %s", records, year, root_.c_str(), platform::kPathSep,
                           taxNumber_, platform::kPathSep, year, yearsDone_.c_str()));
  // A cancel at the start event skips the families but still reaches the two closing calls at the
  // end.
  if (!cancelled_) {
    Log(std::string(88, '*') + "\n" +
        Format("Start T%d yr=%d, dbpath=\"%s\" %s", taxNumber_, year, root_.c_str(),
               LogDateText().c_str()));
    if (clientId == -1) {
      AllFamilies();
    } else {
      Family(clientId, true);
    }
  }
  old_.Close();
  KVFlat_Close();
}

// Walks the client records by key 0 and converts each head with its family; spouses and dependants
// are passed over here and come in through CollectMembers.
void Run::AllFamilies() {
  CBtrvEx& clients = *old_.client;
  std::vector<uint8_t> fixed(kReadBuffer);
  int32_t position = 0;
  int rc = clients.GetFixedFirst(true, fixed.data(), 0, &position);
  while (rc == 0 && !cancelled_) {
    const int32_t number = I32(fixed, 0);
    // Heads only: no dependant link, and under tax types 1 and 3 no spouse
    // link. A record that cannot be read whole is judged by its fixed part,
    // and fails as its family's.
    Bytes whole;
    if (ReadWhole(clients, number, &whole) != 0 || whole.size() < kOldClientFixed) {
      whole.assign(fixed.begin(), fixed.begin() + clients.GetFixedRecordLen());
    }
    // Offset 72 holds the dependant link and 68 the spouse link. Under tax types 2 and 4 the value
    // at 68 is not taken as a link, so it may be nonzero in a head.
    if (I32(whole, 72) == 0 && ((taxType_ != 1 && taxType_ != 3) || I32(whole, 68) == 0)) {
      Family(number, false);
    }
    // ReadWhole and Family move this same client handle, also onto other keys. Without going back
    // to the saved position the next step would go on from wherever they left it.
    clients.ReestablishPosition(position, 0, nullptr);
    rc = clients.GetFixedNext(true, fixed.data(), 0, &position);
  }
  if (rc != 0 && rc != recmgr::kStatusEndOfFile) Fail(rc);
}

int Run::CollectMembers(int32_t head, bool single, std::vector<Member>* members) {
  CBtrvEx& clients = *old_.client;
  // The order made here is the order of conversion and listing: head, spouse, the head's
  // dependants, the spouse's dependants. The head must stay first, since the single-family test
  // below reads front().
  std::vector<int32_t> numbers = {head};
  const bool withFamily = taxType_ == 1;
  if (withFamily) {
    std::vector<uint8_t> fixed(kReadBuffer);
    int32_t position = 0;
    int32_t spouse = 0;
    // Key 2 is searched for a record whose spouse link names the head, so the spouse is found from
    // its own record and not from the head's.
    if (clients.GetFixed(fixed.data(), &head, 4, 2, &position) == 0) spouse = I32(fixed, 0);
    if (spouse > 0) numbers.push_back(spouse);
    for (int32_t of : {head, spouse}) {
      // Without a spouse the search would be for link 0, which is what records without any link
      // hold.
      if (of <= 0) continue;
      int rc = clients.GetFixed(fixed.data(), &of, 4, 3, &position);
      while (rc == 0 && I32(fixed, 72) == of) {
        numbers.push_back(I32(fixed, 0));
        rc = clients.GetFixedNext(true, fixed.data(), 3, &position);
      }
    }
  }
  for (int32_t n : numbers) {
    if (n <= 0) continue;
    Member m;
    m.number = n;
    const int rc = ReadWhole(clients, n, &m.old);
    // A head that cannot be read is reported as 4 whatever the cause, except for a cut record,
    // which keeps its own code. Other members pass their status on.
    if (rc != 0) return n == head ? (rc == kRunErrRecordCut ? rc : 4) : rc;
    // The length is checked before the texts are converted and before later steps rely on the
    // fixed offsets.
    if (m.old.size() < kOldClientFixed) return kRunErrShortClient;
    if (!ConvertOldClientTexts(m.old)) return kRunErrKeywords;
    members->push_back(std::move(m));
  }
  if (single) {
    // AllFamilies tests this before it calls Family; a number given by the caller has not been
    // tested until here.
    const Bytes& r = members->front().old;
    if (I32(r, 72) != 0 || ((taxType_ == 1 || taxType_ == 3) && I32(r, 68) != 0)) {
      return kRunErrNotHead;
    }
  }
  // Comes after the list is filled, so the refused family is still listed member by member.
  if (members->size() > kMaxMembers) return kRunErrMember;
  return 0;
}

// Decides whether a family gets a file for the year. A record that cannot be read counts as no
// data here and is no error.
bool Run::HasData(const std::vector<Member>& members) {
  if (year_ == 2001 || year_ == 2002) return true;
  for (const Member& m : members) {
    for (int plan = 0; plan < kOldPlans; ++plan) {
      // Old keys put the plan in front of the client number: plan 9 of client 500 is 90000500, and
      // plan 0 is the bare number.
      const int32_t key = plan * kOldPlanKeyStep + m.number;
      if (old_.year) {
        // With a year database, only the records of plans 0 to 6 can make a family count; the
        // other files are then not asked.
        if (plan > 6) continue;
        Bytes r;
        if (ReadWhole(*old_.year, key, &r) == 0 && HasYearlyData(r)) return true;
        continue;
      }
      // Without its year database a year still converts the families with a
      // record in its other files.
      if (Exists(old_.print.get(), key) || (plan == 7 && Exists(old_.nextYear.get(), key))) {
        return true;
      }
      std::vector<Bytes> paragraphs;
      if (old_.yearParagraphs && ReadAllNumbered(*old_.yearParagraphs, key, &paragraphs) == 0 &&
          !paragraphs.empty()) {
        return true;
      }
    }
  }
  return false;
}

// An empty result means the path cannot be formed. Family then takes an existing file as not its
// own, and refuses to make a new one.
std::string MarkerPath(int32_t head, int year) {
  char path[300] = {};
  if (g_pCKVFileDir == nullptr || !g_pCKVFileDir->GetFilePath(path, 256, head, year)) return "";
  return std::string(path) + ".cnv";
}

// The marker is an empty file: only that it is there counts. It is made
// before the family file, and the file system keeps the order in which
// names come and go, so a family file that survived a crash with its
// marker gone was finished.
bool WriteMarker(const std::string& path) {
  // Create-always accepts a marker left by an unfinished run, so making the family again does not
  // fail on it.
  platform::OpenOptions o;
  o.disposition = platform::Disposition::kCreateAlways;
  std::unique_ptr<platform::File> file;
  return platform::GetEnv()->OpenFile(path, o, &file).ok();
}

void Run::Family(int32_t head, bool single) {
  // Such a number is passed over without an error, an event or a listing.
  if (head <= 0) return;
  std::vector<Member> members;
  int error = g_pCKvDb == nullptr ? recmgr::kStatusRecordManagerInactive : 0;
  if (error == 0) error = CollectMembers(head, single, &members);
  std::string status = "OK";
  // A family without data gets no file, yet is listed with the status "OK".
  if (error == 0 && HasData(members)) {
    const std::string marker = MarkerPath(head, year_);
    platform::Env* env = platform::GetEnv();
    const bool exists = g_pCKVFileDir->FileExists(head, year_);
    if (exists && (marker.empty() || !env->FileExists(marker))) {
      // Another's family file, or one a finished run made: never merged into.
      status = "Exists";
    } else {
      // A file with a marker is this run's own unfinished work: made again.
      if (exists) g_pCKVFileDir->RemoveFile(head, year_);
      env->CreateDirs(platform::DirName(marker));
      // The marker must exist before Convert creates the family file; if it cannot be written,
      // nothing is converted.
      error = marker.empty() || !WriteMarker(marker) ? kRunErrMarker : Convert(head, members);
      // A missing section still leaves a committed file, so the marker goes as after a success.
      // After other failures Convert has removed it. A crash just before this line only means that
      // the finished family is made once more.
      if (error == 0 || error == kRunErrNoSection) env->DeleteFile(marker);
    }
  }
  // Neither Fail nor event 7 is used for a cancel; Execute sets -1 at the end of the run.
  if (error == -1) {
    status = "Cancelled";  // dropped, file and all
  } else if (error != 0) {
    Fail(error);
    status = Format("Err= %d", error);
    Event(kEventFamilyFailed, Format("%d %d %d", error, head, year_));
  }
  List(members, status);
}

// Converts the family into a new family file and commits it; a family that
// fails, or is cut short by a cancel, loses its file. Records without a
// section are the family's error, the rest is committed.
int Run::Convert(int32_t head, std::vector<Member>& members) {
  platform::GetEnv()->CreateDirs(platform::JoinPath(
      platform::JoinPath(root_, "T" + std::to_string(taxNumber_)), std::to_string(year_)));
  // From here the family file is this run's own, and each failure below must end in its removal.
  std::unique_ptr<CFamFileDB> family(g_pCFamFileMgr->GetFamFile(head, year_, true));
  int error = family ? 0 : kRunErrMember;
  bool cutShort = false;
  int later = 0;  // an error that still lets the rest be committed
  for (Member& m : members) {
    if (error != 0 || cutShort) break;
    error = ConvertMember(*family, head, m, &cutShort);
    if (error == kRunErrNoSection) {
      later = error;
      error = 0;
    }
  }
  if (error == 0 && !cutShort) {
    KVFlatOp(1, nullptr, nullptr);
    int err = 0;
    // The result is kept and judged only after the second KVFlatOp call, so that call also follows
    // a failed commit.
    if (!family->Commit(&err)) error = err != 0 ? err : kRunErrFailedWithoutCode;
    KVFlatOp(2, nullptr, nullptr);
  }
  if (error == 0 && !cutShort) return later;
  family.reset();
  // The file goes before its marker. In the other order a crash between the two would leave an
  // unfinished file without a marker, which the next run would take as finished.
  g_pCKVFileDir->RemoveFile(head, year_);
  platform::GetEnv()->DeleteFile(MarkerPath(head, year_));
  return cutShort && error == 0 ? -1 : error;
}

// Builds one member in a fixed order: the client in the master database, the permanent record, the
// paragraphs, then the plans. The member joins the family only when all this is done, so an early
// return leaves the family without it.
int Run::ConvertMember(CFamFileDB& family, int32_t head, Member& m, bool* cutShort) {
  Bytes& old = m.old;
  KvDbRec_t fields;
  ClientFieldsFromOld(old, taxType_, m.number, head, &fields);
  const unsigned type = OldClientType(old, taxType_, head);
  char acct[5] = {};
  std::memcpy(acct, fields.acct, 4);
  // For 2002 the inactivity comes from the client record an earlier year's
  // conversion stored, when there is one: looked up before this year's
  // creation stores one.
  KvDbRec_t held{};
  bool isHeld = false;
  if (year_ == 2002) {
    int s = 0;
    isHeld = g_pCKvDb->GetKvDbRec(m.number, &held, &s);
  }
  int status = 0;
  // Also fails when the master database holds the number for another client; the status then
  // becomes the family's error.
  CKvDbRec* made = g_pCKvDb->orphanMakeNewKvDbRec(
      m.number, head, type, static_cast<uint32_t>(fields.createTime), year_, acct, &status);
  if (made == nullptr) return status != 0 ? status : kRunErrMember;
  // The record is copied out before Destroy; the old fields are laid over the copy, and the member
  // is set up from that.
  KvDbRec_t rec = *made->GetKvDbRec();
  made->Destroy();
  ApplyOldClientFields(fields, &rec);
  CKvDbRec client(&rec);
  auto member = std::make_unique<CFamMemAllData>(&family, 1);
  const int number = family.GetUnusedMemberNumberForNewMember();
  if (number <= 0 || !member->Init(&client, year_)) return kRunErrMember;
  member->SetMemberNumber(number);
  member->GetCKvDbRec()->SetActiveAllYear(true);
  member->GetCKvDbRec()->SetDirty(true);

  // The permanent record: the member type and the year's inactivity.
  Bytes plan0;
  YearCodes codes;
  bool haveCodes = false;
  // The plan 0 record is found under the bare client number. Without it, or before 2001, no codes
  // are passed on.
  if (year_ > 2000 && old_.year && ReadWhole(*old_.year, m.number, &plan0) == 0) {
    codes = YearCodesFrom(plan0);
    haveCodes = true;
  }
  // Changes the old record's bytes, so it must come before they are set as the permanent record.
  SetMemberTypeAndInactivity(old, type, year_, haveCodes ? &codes : nullptr,
                             isHeld ? &held : nullptr);
  CMemRecPerm* perm = member->GetPermRec();
  if (perm == nullptr || !perm->Set(old.data(), static_cast<unsigned>(old.size()), true)) {
    return kRunErrMember;
  }
  // Master paragraphs.
  if (old_.paragraphs) {
    std::vector<Bytes> records;
    int rc = ReadAllNumbered(*old_.paragraphs, m.number, &records);
    // In contrast to HasData, a read error here fails the family, since a part of its data would
    // be lost.
    if (rc != 0) return rc;
    Bytes paragraphs;
    // All the records are joined in key order into one record, because the member holds its
    // paragraphs as a single one.
    for (const Bytes& r : records) {
      if (!AppendParagraph(r, &paragraphs)) return kRunErrParagraph;
    }
    int error = 0;
    if (!paragraphs.empty() &&
        !Store(*member, kParagraphsMaster, 0, paragraphs, m.number, &error)) {
      return error;
    }
  }
  int error = StorePlans(*member, m.number, cutShort);
  // A cut or a real error drops the member. A missing section does not: the member is added and
  // the code returned for Convert to remember.
  if (*cutShort || (error != 0 && error != kRunErrNoSection)) return error;
  if (!family.AddMemberAndTakeOwnership(member.get())) return kRunErrMember;
  // Given up only after the family has taken the member, so a refused one is still freed on
  // return.
  member.release();
  return error;
}

// Stores one record; a record whose type and plan have no section is logged
// by its key and counts as the family's error.
bool Run::Store(CFamMemAllData& member, int recordType, int plan, const Bytes& bytes, int32_t key,
                int* error) {
  if (g_pCSectionMap->GetSection(member.GetMemberNumber(), recordType, plan) <= 0) {
    Log(Format("No section for key %d: record type %d plan %d, not stored", key, recordType, plan));
    *error = kRunErrNoSection;
    return true;  // the rest goes on
  }
  // Paragraph records are reached through their own manager, the other types through GetRec.
  CMemRec* record = recordType == kParagraphsMaster || recordType == kParagraphsYear
                        ? member.GetMemRecParaMgr(recordType, plan)
                        : member.GetRec(recordType, plan);
  if (record == nullptr || !record->Set(bytes.data(), static_cast<unsigned>(bytes.size()), true)) {
    *error = kRunErrMember;
    return false;
  }
  return true;
}

// Takes each plan through its yearly record, print pages and paragraphs. A hard error returns at
// once; a missing section is kept in later while the remaining plans go on.
int Run::StorePlans(CFamMemAllData& member, int32_t number, bool* cutShort) {
  int later = 0;
  for (int plan = 0; plan < kOldPlans; ++plan) {
    const int32_t key = plan * kOldPlanKeyStep + number;
    const PlanTarget target = TargetOfPlan(plan);
    int error = 0;
    // For plan 7 of client 100 in 2003 this is the 2004 file, under key 70000100.
    CBtrv* file = target.nextYearFile ? old_.nextYear.get() : old_.year.get();
    Bytes record;
    // An absent file is treated like an absent record, so both pass on to the print pages.
    int rc = file != nullptr ? ReadWhole(*file, key, &record) : recmgr::kStatusKeyNotFound;
    if (rc == 0) {
      // Only the part behind the fixed bytes is converted, and only for the targets that ask for
      // it; other yearly records are stored as read.
      if (target.convertKeywords && record.size() > kOldYearFixed &&
          !ConvertKeywordTexts(std::span<uint8_t>(record).subspan(kOldYearFixed))) {
        return kRunErrKeywords;
      }
      if (!Store(member, target.recordType, target.plan, record, key, &error)) return error;
    } else if (rc != recmgr::kStatusKeyNotFound) {
      return rc;
    }
    for (int page = 0; page < kOldPages && old_.print; ++page) {
      rc = ReadWhole(*old_.print, key + page * kOldPageKeyStep, &record);
      if (rc == recmgr::kStatusKeyNotFound) break;
      if (rc != 0) return rc;
      if (!Store(member, kPrintFirst + page, plan, record, key + page * kOldPageKeyStep, &error)) {
        return error;
      }
      // Tested after storing, so the page that ends the chain is kept and those behind it are not
      // read.
      if (PageEndsChain(record)) break;
    }
    if (old_.yearParagraphs) {
      std::vector<Bytes> records;
      rc = ReadAllNumbered(*old_.yearParagraphs, key, &records);
      if (rc != 0) return rc;
      Bytes paragraphs;
      for (const Bytes& r : records) {
        if (!AppendParagraph(r, &paragraphs)) return kRunErrParagraph;
      }
      if (!paragraphs.empty() && !Store(member, kParagraphsYear, plan, paragraphs, key, &error)) {
        return error;
      }
    }
    if (error != 0) later = error;
    Event(kEventPlan, "");
    // Convert drops the family on this flag, so the errors met so far no longer matter and 0 is
    // returned.
    if (cancelled_) {
      *cutShort = true;
      return 0;
    }
  }
  return later;
}

void Run::List(const std::vector<Member>& members, const std::string& status) {
  const bool entity = taxType_ == 2 || taxType_ == 4;
  for (const Member& m : members) {
    // A person has two fields of 30 bytes, at 8 and 38; an entity's name runs over both as one
    // field of 60.
    const std::string surname = Field(m.old, 8, 30), given = Field(m.old, 38, 30);
    const std::string name = Field(m.old, 8, 60);
    std::string line = taxType_ == 1 ? Format("%8.8d %-20.20s %-20.20s year=%d  %s", m.number,
                                              surname.c_str(), given.c_str(), year_, status.c_str())
                                     : Format("%8.8d %-40.40s  year=%d  %s", m.number, name.c_str(),
                                              year_, status.c_str());
    Log(line);
    std::printf("%s\n", line.c_str());
    // The callback's answer to a listing has no effect on the run.
    Event(kEventListing, entity
                             ? Format("%s  %8.8d  %-40.40s", status.c_str(), m.number, name.c_str())
                             : Format("%s  %8.8d  %s, %.20s", status.c_str(), m.number,
                                      TrimRight(surname).c_str(), given.c_str()));
  }
}

}  // namespace
}  // namespace kvw::dbsetup

int KvxFlatCtrl(const FlatInit_t* init, int lastYear, int firstYear, int32_t clientId, int* error) {
  using namespace kvw::dbsetup;
  if (error == nullptr) return 0;
  *error = 0;
  if (init == nullptr) return 0;
  // Tax type 0 stands for 1; the caller's record is not changed by this.
  const int taxType = init->taxType == 0 ? 1 : init->taxType;
  if (init->rootPath == nullptr || std::strlen(init->rootPath) > KVFLAT_MAX_ROOT || taxType < 1 ||
      taxType > 4) {
    *error = kRunErrBadArgument;
    return 0;
  }
  // One trailing separator goes, unless the root is two characters long
  // ("C:" with it would change its meaning) or ends in two.
  std::string root = init->rootPath;
  const size_t n = root.size();
  // "/data/" becomes "/data", while "/data//" stays as it is. The length is tested first, so
  // root[n - 2] is read only when it exists.
  if (n > 0 && kvw::platform::IsPathSep(root[n - 1]) && n != 2 &&
      !(n >= 2 && kvw::platform::IsPathSep(root[n - 2]))) {
    root.pop_back();
  }
  Run(root, taxType, error).Execute(*init, lastYear, firstYear, clientId);
  return *error == 0 ? 1 : 0;
}
