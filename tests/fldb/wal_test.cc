/*
 * Checks the byte format of a write-ahead log and how the log recovers from damage. WriteSample
 * appends four known records to an in-memory file, and ReplayAll turns what a replay delivers into
 * text lines that can be compared with sample_. The damage tests cut, flip or zero bytes of that
 * file, replay it, and most of them then open it to see what is cut off. Replay goes first there
 * because Open may remove a torn tail, while replay has to cope with the tail still in place.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "mem_file_system.h"
#include "test_util.h"
#include "write_ahead_log.h"

namespace vexa::fldb {
namespace {

using testing::FixRecordCrc;
using testing::Flipped;
using testing::MemFileSystem;
using testing::PutU32;
using testing::RecordStarts;

const char* kLog = "/d/s.fldb.wal";

// A string extra gets the prefix "s:", so the number 7 ("0|abc|7|x") and the string "7"
// ("0|abc|s:7|x") give different lines.
std::string Describe(const WriteAheadLog::ReplayRecord& r) {
  std::string extra = r.extra_is_string ? "s:" + r.extra_string : std::to_string(r.extra_number);
  return std::to_string(r.type) + "|" + r.code + "|" + extra + "|" + r.phrase;
}

struct ReplayResult {
  Status status;
  std::vector<std::string> records;
};

// Binds the path without opening the log, so a torn tail is still in the file when replay meets
// it. Records delivered before an error stay in the result, which lets a test check how far a
// strict replay came.
ReplayResult ReplayAll(MemFileSystem* fs, bool strict) {
  WriteAheadLog log(fs);
  log.BindPath(kLog);
  ReplayResult out;
  out.status = log.Replay(
      [&](const WriteAheadLog::ReplayRecord& r) {
        out.records.push_back(Describe(r));
        return Status::ok;
      },
      strict);
  return out;
}

class WalTest : public ::testing::Test {
 protected:
  // kLog lies in this folder, so it is made before any test opens the log.
  WalTest() { (void)fs_.CreateDir("/d", 0700); }
  // Three data records and a marker, as a store would write them.
  std::string WriteSample() {
    // The checks here are EXPECT, since gtest's ASSERT macros return no value and do not compile
    // in a function that returns a string.
    WriteAheadLog log(&fs_);
    EXPECT_EQ(log.Open(kLog), Status::ok);
    EXPECT_EQ(log.AppendUpsert("abc", ExtraView::Number(7), "x"), Status::ok);
    EXPECT_EQ(log.AppendMarker(), Status::ok);
    EXPECT_EQ(log.AppendErase("abc", ExtraView::Number(7)), Status::ok);
    EXPECT_EQ(log.AppendUpsert("k", ExtraView::String("wxyz"), "phrase"), Status::ok);
    return fs_.Contents(kLog);
  }
  // What a replay of the sample delivers. The marker is record 1 of the file but has no entry
  // here, so file record 0 is sample_[0] and a record i above 1 is sample_[i - 1].
  const std::vector<std::string> sample_ = {"0|abc|7|x", "1|abc|7|", "0|k|s:wxyz|phrase"};
  MemFileSystem fs_;
};

TEST_F(WalTest, RecordBytesAreExact) {
  const std::string log = WriteSample();
  // Type 0, a zero byte, the code's length in two bytes with the low byte first, the code, one
  // byte before the extra, the number in eight bytes, then the phrase's length and text: 4 + 3 + 1
  // + 8 + 2 + 1 = 19. The explicit size keeps the zero bytes, at which a plain literal would end.
  // "abc" needs a literal of its own, because a, b and c are hex digits and would be read as part
  // of the escape before them.
  const std::string upsert_payload(
      "\x00\x00\x03\x00"
      "abc"
      "\x00"
      "\x07\0\0\0\0\0\0\0"
      "\x01\x00"
      "x",
      19);
  // The length word counts the payload and the checksum but not itself: 19 + 4 = 23 = 0x17. The
  // whole record takes 4 + 23 = 27 bytes.
  std::string upsert("\x17\x00\x00\x00", 4);
  upsert += upsert_payload;
  const uint32_t crc = Crc32c(upsert_payload.data(), upsert_payload.size());
  // The checksum covers the payload alone, not the length word. It is copied in host order, so the
  // expected bytes have the low byte first on a little-endian host.
  upsert.append(reinterpret_cast<const char*>(&crc), 4);
  // An ASSERT, because substr(27, 23) below throws when the log is shorter than 27 bytes.
  ASSERT_GE(log.size(), 27u);
  EXPECT_EQ(log.substr(0, 27), upsert);

  // A marker keeps the layout of a data record with empty fields: 5 + 8 + 2 = 15 bytes, which
  // makes the length word 15 + 4 = 19 = 0x13.
  const std::string marker_payload(
      "\x02\x00\x00\x00\x00"
      "\0\0\0\0\0\0\0\0"
      "\x00\x00",
      15);
  std::string marker("\x13\x00\x00\x00", 4);
  marker += marker_payload;
  const uint32_t mcrc = Crc32c(marker_payload.data(), marker_payload.size());
  marker.append(reinterpret_cast<const char*>(&mcrc), 4);
  EXPECT_EQ(log.substr(27, 23), marker);

  const auto starts = RecordStarts(log);
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(testing::U32At(log, starts[2]), 22u);  // erase: empty phrase
  // The terms are the checksum, the two leading bytes, the code's length, "k", the byte before the
  // extra, the extra's own length, "wxyz", the phrase's length and "phrase": 24 in all.
  EXPECT_EQ(testing::U32At(log, starts[3]), 4u + 2 + 2 + 1 + 1 + 2 + 4 + 2 + 6);
  // The four records therefore start at 0, 27, 50 and 76, and the file ends at 104. The examples
  // in the tests below use these offsets.
  EXPECT_EQ(log.size(), 27u + 23 + 26 + 28);
}

TEST_F(WalTest, ReplaySkipsMarkersAndKeepsOrder) {
  WriteSample();
  const ReplayResult r = ReplayAll(&fs_, true);
  EXPECT_EQ(r.status, Status::ok);
  EXPECT_EQ(r.records, sample_);
}

TEST_F(WalTest, MissingOrEmptyLogReplaysNothing) {
  // No test step has created the file yet, so this is the missing log; the empty one follows.
  EXPECT_EQ(ReplayAll(&fs_, true).status, Status::ok);
  fs_.SetContents(kLog, "");
  const ReplayResult r = ReplayAll(&fs_, true);
  EXPECT_EQ(r.status, Status::ok);
  EXPECT_TRUE(r.records.empty());
}

// A crash can cut the file at any byte: replay applies the whole records, and
// reopening cuts the torn one so that records appended later stay readable.
TEST_F(WalTest, TruncationAtEveryOffset) {
  const std::string full = WriteSample();
  const auto starts = RecordStarts(full);
  // The bound is inclusive, so the uncut file is tried as well.
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE(cut);
    fs_.SetContents(kLog, full.substr(0, cut));
    std::vector<std::string> whole;
    size_t whole_end = 0;
    // Collects what must survive the cut. With cut = 60 the records ending at 27 and 50 are whole
    // and the one ending at 76 is not, so whole_end is 50 and whole holds just "0|abc|7|x", as the
    // marker adds no line.
    for (size_t i = 0; i < starts.size(); ++i) {
      const size_t end = i + 1 < starts.size() ? starts[i + 1] : full.size();
      if (end > cut) break;
      whole_end = end;
      if (i != 1) whole.push_back(sample_[i == 0 ? 0 : i - 1]);
    }
    const ReplayResult r = ReplayAll(&fs_, true);
    EXPECT_EQ(r.status, Status::ok);
    EXPECT_EQ(r.records, whole);

    WriteAheadLog log(&fs_);
    ASSERT_EQ(log.Open(kLog), Status::ok);
    EXPECT_EQ(log.GetSize(), whole_end);
    // Had the torn bytes stayed in the file, this record would land behind them and the replay
    // below could not reach it.
    ASSERT_EQ(log.AppendUpsert("new", ExtraView::Number(1), "n"), Status::ok);
    whole.push_back("0|new|1|n");
    const ReplayResult after = ReplayAll(&fs_, true);
    EXPECT_EQ(after.status, Status::ok);
    EXPECT_EQ(after.records, whole);
  }
}

// A damaged byte is found by its record's checksum: strict replay stops there
// with the earlier records applied, lenient replay skips that record only.
TEST_F(WalTest, FlippedByteInEveryPosition) {
  const std::string full = WriteSample();
  const auto starts = RecordStarts(full);
  for (size_t pos = 0; pos < full.size(); ++pos) {
    SCOPED_TRACE(pos);
    // Finds the record that holds pos: 55 gives 2, since 50 <= 55 < 76.
    size_t rec = 0;
    while (rec + 1 < starts.size() && starts[rec + 1] <= pos) ++rec;
    fs_.SetContents(kLog, Flipped(full, pos));
    std::vector<std::string> before, others;
    for (size_t i = 0; i < starts.size(); ++i) {
      if (i == 1) continue;  // the marker carries no record
      const std::string d = sample_[i == 0 ? 0 : i - 1];
      // For a flip in record 2, before is the first upsert and others is both upserts. For a flip
      // in the marker, others is the full sample, because losing a marker loses no data.
      if (i < rec) before.push_back(d);
      if (i != rec) others.push_back(d);
    }
    const ReplayResult strict = ReplayAll(&fs_, true);
    const ReplayResult lenient = ReplayAll(&fs_, false);
    // The checksum does not cover the length word, and a wrong length also moves the place where
    // the checksum and the next record are looked for. The outcome depends on the flipped value,
    // so the checks only bound the number of records and compare those that precede the damage.
    if (pos - starts[rec] < 4) {
      // A damaged length: never a record that was not written.
      EXPECT_LE(strict.records.size(), before.size() + 1);
      for (size_t i = 0; i < strict.records.size() && i < before.size(); ++i) {
        EXPECT_EQ(strict.records[i], before[i]);
      }
      continue;
    }
    if (rec + 1 == starts.size()) {
      // A bad last record with nothing after it is a torn append.
      EXPECT_EQ(strict.status, Status::ok);
      EXPECT_EQ(strict.records, before);
      EXPECT_EQ(lenient.records, before);
      continue;
    }
    EXPECT_EQ(strict.status, Status::corrupted);
    EXPECT_EQ(strict.records, before);
    EXPECT_EQ(lenient.status, Status::ok);
    EXPECT_EQ(lenient.records, others);
  }
}

TEST_F(WalTest, BadLengthFields) {
  const std::string full = WriteSample();
  // The erase record at offset 50: the second data record, though the third in the file.
  const size_t second = RecordStarts(full)[2];
  constexpr size_t kKept = SIZE_MAX;  // open leaves the damaged file as it is
  struct Case {
    uint32_t length;
    bool last;  // the bad record ends the file
    Status strict;
    size_t replayed;
    size_t size_after_open;
  };
  // Only a length that a torn append can leave (within the longest record,
  // running past the end of the file) is cut; anything else is damage.
  const Case cases[] = {
      {0, false, Status::corrupted, 1, kKept},
      {3, false, Status::corrupted, 1, kKept},
      {0xFFFFFFFFu, false, Status::corrupted, 1, kKept},
      {0xFFFFFFFFu, true, Status::corrupted, 1, kKept},
      {uint32_t(kMaxWalRecordLength) + 1, true, Status::corrupted, 1, kKept},
      {uint32_t(kMaxWalRecordLength), true, Status::ok, 1, second},
      {100, true, Status::ok, 1, second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The short form keeps 58 bytes: the two whole records, the length word and four bytes of
    // payload. A length of 100 would then end at 50 + 4 + 100 = 154, past the end of the file, so
    // it counts as torn and open cuts back to 50.
    std::string bytes = c.last ? full.substr(0, second + 8) : full;
    PutU32(&bytes, second, c.length);
    fs_.SetContents(kLog, bytes);
    const ReplayResult r = ReplayAll(&fs_, true);
    EXPECT_EQ(r.status, c.strict);
    EXPECT_EQ(r.records.size(), c.replayed);
    WriteAheadLog log(&fs_);
    ASSERT_EQ(log.Open(kLog), Status::ok);
    EXPECT_EQ(log.GetSize(), c.size_after_open == kKept ? bytes.size() : c.size_after_open);
  }
}

TEST_F(WalTest, FieldsTooLongAreRefusedBeforeWriting) {
  WriteAheadLog log(&fs_);
  ASSERT_EQ(log.Open(kLog), Status::ok);
  // Lengths of code, string extra and phrase are stored in two bytes, so 65535 is the longest that
  // fits and 65536 is the first to be refused.
  const std::string big(65536, 'a'), max(65535, 'a');
  EXPECT_EQ(log.AppendUpsert(big, ExtraView::Number(1), "p"), Status::invalid_param);
  EXPECT_EQ(log.AppendUpsert("c", ExtraView::String(big), "p"), Status::invalid_param);
  EXPECT_EQ(log.AppendUpsert("c", ExtraView::Number(1), big), Status::invalid_param);
  EXPECT_EQ(log.GetSize(), 0u);
  EXPECT_EQ(fs_.Contents(kLog), "");
  // All three fields at their limit at once: a record that append accepts must also be within the
  // length that replay accepts.
  ASSERT_EQ(log.AppendUpsert(max, ExtraView::String(max), max), Status::ok);
  const ReplayResult r = ReplayAll(&fs_, true);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0], "0|" + max + "|s:" + max + "|" + max);
}

TEST_F(WalTest, FailedWriteRollsBackAndFailedSyncIsReported) {
  WriteAheadLog log(&fs_);
  ASSERT_EQ(log.Open(kLog), Status::ok);
  ASSERT_EQ(log.AppendUpsert("a", ExtraView::Number(1), "p"), Status::ok);
  const uint64_t size = log.GetSize();
  const uint32_t count = log.GetRecordCount();
  // The next write fails after five of its bytes have reached the file.
  fs_.SetFaults({.fail_write_at = 0, .torn_bytes = 5});
  EXPECT_EQ(log.AppendUpsert("b", ExtraView::Number(2), "q"), Status::io_error);
  EXPECT_EQ(log.GetSize(), size);
  EXPECT_GT(fs_.Contents(kLog).size(), size);  // the torn bytes landed
  // A failed append leaves GetSize at the old value but the file longer, so the caller takes the
  // size and count from before the append and rolls back to them.
  ASSERT_EQ(log.Rollback(size, count), Status::ok);
  EXPECT_EQ(fs_.Contents(kLog).size(), size);
  fs_.SetFaults({.fail_sync_at = 0});
  EXPECT_EQ(log.Fsync(), Status::io_error);
  EXPECT_EQ(log.Fsync(), Status::ok);
}

TEST_F(WalTest, TruncateEmptiesTheFile) {
  WriteSample();
  WriteAheadLog log(&fs_);
  ASSERT_EQ(log.Open(kLog), Status::ok);
  // Markers count as records here, although replay does not deliver them.
  EXPECT_EQ(log.GetRecordCount(), 4u);
  ASSERT_EQ(log.Truncate(), Status::ok);
  EXPECT_EQ(log.GetSize(), 0u);
  EXPECT_EQ(log.GetRecordCount(), 0u);
  // This append is not synced, so the crash below takes its 23 bytes away, while the emptied file
  // itself must survive.
  ASSERT_EQ(log.AppendMarker(), Status::ok);
  EXPECT_EQ(fs_.Contents(kLog).size(), 23u);
  fs_.Crash();  // the new name was made durable with the folder
  EXPECT_EQ(fs_.Contents(kLog).size(), 0u);
  EXPECT_TRUE(fs_.Exists(kLog));
}

TEST_F(WalTest, OperationsNeedAnOpenFile) {
  WriteAheadLog log(&fs_);
  EXPECT_EQ(log.AppendMarker(), Status::not_initialized);
  EXPECT_EQ(log.AppendUpsert("a", ExtraView::Number(1), "p"), Status::not_initialized);
  EXPECT_EQ(log.Fsync(), Status::not_initialized);
  EXPECT_EQ(log.Truncate(), Status::not_initialized);
  EXPECT_EQ(log.Rollback(0, 0), Status::not_initialized);
  // An empty callback or null targets are refused as bad parameters, even though no path has been
  // bound either.
  EXPECT_EQ(log.Replay(WriteAheadLog::ReplayFn(), true), Status::invalid_param);
  EXPECT_EQ(log.Replay(nullptr, nullptr, true), Status::invalid_param);
}

TEST(WalPosix, UnreadableLogIsAnErrorMissingOneIsEmpty) {
  const std::string dir = testing::ScratchDir("wal");
  WriteAheadLog log;
  log.BindPath(dir + "/missing.wal");
  auto fn = [](const WriteAheadLog::ReplayRecord&) { return Status::ok; };
  EXPECT_EQ(log.Replay(fn, true), Status::ok);
  log.BindPath(dir);  // exists, but cannot be read as a log
  EXPECT_EQ(log.Replay(fn, true), Status::io_error);
}

TEST_F(WalTest, ReplayIntoIndexAndPool) {
  WriteSample();
  WriteAheadLog log(&fs_);
  log.BindPath(kLog);
  StringPool pool;
  ExactIndex index;
  (void)pool.Init(0);
  (void)index.Init(0);
  // The index gets its pool before the replay starts to fill both.
  index.BindPool(&pool);
  ASSERT_EQ(log.Replay(&index, &pool, true), Status::ok);
  // The erase in the sample removes the entry that the first upsert made, so only "k" is left.
  EXPECT_FALSE(index.HasCode("abc"));
  auto items = index.Lookup("k", 0, 10);
  ASSERT_EQ(items.value.size(), 1u);
  EXPECT_EQ(items.value[0].extra.text().str(), "wxyz");
  EXPECT_EQ(items.value[0].phrase.str(), "phrase");
}

}  // namespace
}  // namespace vexa::fldb

namespace vexa::fldb {
namespace {

// The bytes open cuts from a torn tail are kept beside the log; zeros (what a
// power cut leaves) are not worth a copy.
TEST_F(WalTest, TornTailIsKeptAsideAndZeroTailIsDropped) {
  const std::string full = WriteSample();
  // The length word announces 48 bytes but only the 7 of "partial" follow, so the record runs past
  // the end of the file.
  const std::string torn("\x30\x00\x00\x00partial", 11);
  struct Case {
    std::string tail;
    bool copy;
  };
  // The zero tail has to come first: fs_ is shared by both turns, and a copy left by the other
  // case would spoil its count of 0.
  for (const Case& c : {Case{std::string(4096, '\0'), false}, Case{torn, true}}) {
    SCOPED_TRACE(c.copy);
    fs_.SetContents(kLog, full + c.tail);
    EXPECT_EQ(ReplayAll(&fs_, true).status, Status::ok);
    WriteAheadLog log(&fs_);
    ASSERT_EQ(log.Open(kLog), Status::ok);
    EXPECT_EQ(fs_.Contents(kLog), full);
    const auto copies = fs_.Files(std::string(kLog) + ".torn-");
    ASSERT_EQ(copies.size(), c.copy ? 1u : 0u);
    for (const std::string& copy : copies) EXPECT_EQ(fs_.Contents(copy), c.tail);
  }
}

// A power cut that extended the file leaves zeros from any byte of the last
// appends to the end: a torn tail (its bytes kept aside) when nothing intact
// follows. A zeroed hole with an intact record behind it stays damage.
TEST_F(WalTest, PowerCutZerosFromAnyByteOfTheLastRecords) {
  const std::string full = WriteSample();
  const auto starts = RecordStarts(full);  // upsert, marker, erase, upsert
  const size_t last = starts[3];
  struct Case {
    const char* name;
    size_t zero_from;
    size_t zero_to;  // SIZE_MAX: to the end of the (extended) file
    Status strict;
    size_t replayed;
    size_t size_after_open;  // SIZE_MAX: left as it is
  };
  // With last = 76, zeroing from 77 leaves the low length byte, 24, so the record looks complete
  // but fails its checksum. Zeroing from 56 to the end damages the erase and the final upsert
  // together, so the cut goes back to 50; zeroing just 56 to 76 leaves an intact upsert behind the
  // hole, and the file must stay as it is.
  const Case cases[] = {
      {"record boundary", last, SIZE_MAX, Status::ok, 2, last},
      {"length word", last + 1, SIZE_MAX, Status::ok, 2, last},
      {"mid-payload", last + 9, SIZE_MAX, Status::ok, 2, last},
      {"mid-checksum", full.size() - 2, SIZE_MAX, Status::ok, 2, last},
      {"spanning two records", starts[2] + 6, SIZE_MAX, Status::ok, 1, starts[2]},
      {"hole before an intact record", starts[2] + 6, last, Status::corrupted, 1, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = full + std::string(c.zero_to == SIZE_MAX ? 300 : 0, '\0');
    const size_t to = c.zero_to == SIZE_MAX ? bytes.size() : c.zero_to;
    std::fill(bytes.begin() + long(c.zero_from), bytes.begin() + long(to), '\0');
    // Copies from earlier cases are still in fs_ and would be counted again below.
    for (const std::string& copy : fs_.Files(std::string(kLog) + ".torn-")) {
      ASSERT_EQ(fs_.Remove(copy), Status::ok);
    }
    fs_.SetContents(kLog, bytes);
    const ReplayResult r = ReplayAll(&fs_, true);
    EXPECT_EQ(r.status, c.strict);
    EXPECT_EQ(r.records.size(), c.replayed);
    WriteAheadLog log(&fs_);
    ASSERT_EQ(log.Open(kLog), Status::ok);
    const bool cut = c.size_after_open != SIZE_MAX;
    EXPECT_EQ(fs_.Contents(kLog), cut ? bytes.substr(0, c.size_after_open) : bytes);
    const auto copies = fs_.Files(std::string(kLog) + ".torn-");
    // When the zeros start after the cut point, some written bytes lie in the part cut off, so a
    // copy is due: zeros from 77 with a cut at 76 still leave the byte 24. When both are 76, the
    // part cut off is all zeros and no copy is made.
    const bool nonzero_cut = cut && c.zero_from > c.size_after_open;
    ASSERT_EQ(copies.size(), nonzero_cut ? 1u : 0u);
    if (nonzero_cut) {
      EXPECT_EQ(fs_.Contents(copies[0]), bytes.substr(c.size_after_open));
    }
  }
}

// Copies made within one second never replace each other.
TEST_F(WalTest, TornTailsWithinOneSecondAreKeptApart) {
  const std::string full = WriteSample();
  // "first" starts with a hex digit, so it is kept apart from the escape before it.
  const std::string torn1(
      "\x30\x00\x00\x00"
      "first",
      9);
  const std::string torn2(
      "\x30\x00\x00\x00"
      "second",
      10);
  for (const std::string& tail : {torn1, torn2}) {
    fs_.SetContents(kLog, full + tail);
    WriteAheadLog log(&fs_);
    ASSERT_EQ(log.Open(kLog), Status::ok);
  }
  std::vector<std::string> kept;
  for (const std::string& copy : fs_.Files(std::string(kLog) + ".torn-")) {
    kept.push_back(fs_.Contents(copy));
  }
  // The copies are compared by content, so the names they were given and the order of the listing
  // do not matter.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{torn1, torn2}));
}

}  // namespace
}  // namespace vexa::fldb
