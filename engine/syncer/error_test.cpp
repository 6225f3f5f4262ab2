#include "syncer/error.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "infra/error.h"
#include "infra/runtime.h"

namespace syncer::error {
namespace {

using T = ErrorKind::Tag;

// Every kind filled with the same sample values: text "t", text2 "u", path "p/a",
// path2 "q", counts 1, 2, 3 and a wrapped error printing "inner".
ErrorKind sample(T tag) {
  return ErrorKind(tag).text("t").text2("u").path(std::string("p/a")).path2(std::string("q")).counts(1, 2, 3).inner(
      Wrapped("inner", "Inner"));
}

struct Row {
  T tag;
  int64_t code;
  const char* text;
};

const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {T::Unknown, 100001, "Unknown error t"},
      {T::Io, 100002, "inner"},
      {T::RestClient, 100003, "inner"},
      {T::InvalidCommand, 100006, "Invalid command"},
      {T::ProbeChunksMissing, 100007, "Chunks missing in probe rsp for path  \"p/a\""},
      {T::ProbeChunkCountMismatch, 100008, "Mismatch in number of chunks in probe rsp for path \"p/a\" expected 1 for 2"},
      {T::PathNotInBatch, 100009, "Path not found in batch \"p/a\""},
      {T::ChunksNotInBatch, 100010, "Chunks not found in batch \"p/a\" 1"},
      {T::BatchStateMismatch, 100011, "Mismatch in batch states t u id=1"},
      {T::UploadIdNotFound, 100012, "UploadID not found id=t"},
      {T::UploadChunkCountMismatch, 100013, "Mismatch in upload chunks count expected 1 got 2 id=3"},
      {T::CpuPoolBuild, 100014, "inner"},
      {T::ReplyDropped, 100015, "channel closed"},
      {T::ChunkStateMismatch, 100016, "Mismatch in chunk states t u id=1"},
      {T::CommitChunkCountMismatch, 100017, "Mismatch in number of chunks in commit rsp for path \"p/a\" expected 1 for 2"},
      {T::OffsetInMultipleBatches, 100018, "Offset found in multiple batches in path=\"p/a\" off=1"},
      {T::TaskJoin, 100020, "inner"},
      {T::PermitAcquire, 100022, "semaphore closed"},
      {T::Avoidable, 100023, "Error occured but can be avoided. Error t"},
      {T::HashCache, 100024, "inner"},
      {T::RestorePathsNested, 100025, "One or more path in restore request have parent child relation. Error t"},
      {T::RestoreCheckpointLoad, 100026, "Unable to load restore checkpoint. Error t"},
      {T::Uncompress, 100027, "Failed to uncompress block. Error t"},
      {T::ChannelSend, 100028, "Failed to send on asio channel. Error t"},
      {T::QuennarResponseError, 100029, "QuennarResponseError Error t"},
      {T::SessionCorrupted, 100030, "SessionCorrupted Error t"},
      {T::BackupWindowExpired, 100031, "Backup Window expired!"},
      {T::JobAborted, 100033, "Job Aborted!"},
      {T::BackupEquation, 100034, "BackupEquation Error: t"},
      {T::UnexpectedInput, 100035, "UnexpectedInput Error: t"},
      {T::ResponseChannelRecvError, 100037, "ResponseChannelRecvError Error: t"},
      {T::Message, 100038, "t"},
      {T::ProxyTypeNotSupported, 100039, "Proxy type not supported"},
      {T::BroadcastReceive, 100040, "Failed to receive on broadcast channel. Error t"},
      {T::InvalidReadSize, 100041, "Read File operation requested for invalid size: 1 for path: \"p/a\"."},
      {T::FileNotFound, 100042, "File not found"},
      {T::ReadSyncMethodNotSupported, 100043, "Read File operation is not supported for file with sync method: \"t\". Path: \"p/a\"."},
      {T::NoSuchPath, 100044, "No such path exist \"p/a\""},
      {T::S3DownloadUrlExpired, 100045, "S3 Download Url Expired!"},
      {T::InvalidCacheParams, 100046, "Invalid Cache params. Error : t"},
      {T::InvalidReadOffset, 100048, "Read File operation requested for invalid offset : 1 for path : \"p/a\"."},
      {T::CompressionNotSupported, 100049, "Compression algorithm is unsupported!"},
      {T::PathFailure, 100050, "t for path \"p/a\""},
      {T::QuillmereNotConfigured, 100051, "Quillmere not configured"},
      {T::QuillmereNotConnected, 100052, "Quillmere not connected"},
      {T::QuillmereVolumeFull, 100053, "Quillmere volume full: \"t\""},
      {T::QuillmereVolumeUnmounted, 100054, "Quillmere volume unmounted: \"t\""},
      {T::QuillmereIoError, 100055, "Quillmere IO error: \"t\""},
      {T::QuillmereUnavailable, 100056, "Quillmere unavailable"},
      {T::ForceFlush, 100057, "ForceFush error: t for path \"p/a\""},
      {T::Infra, 100058, "inner"},
      {T::InvalidReadParams, 100059, "Invalid Read params. Error : t"},
      {T::ListPathMismatch, 100060, "ListObjBMap Path mismatched. Expected:\"p/a\", Got:\"q\""},
      {T::ListOffsetMismatch, 100061, "ListObjBMap Offset mismatched for path:\"p/a\". Expected:1, Got:2"},
      {T::ListFileSizeMismatch, 100062, "ListObjBMap FileSize mismatched for path:\"p/a\". Expected:1, Got:2"},
      {T::ListIncompleteRestore, 100063, "ListObjBMap Incomplete restore for path:\"p/a\". File: \"q\" has leftover."},
      {T::InvalidWorkloadType, 100064, "Invalid WorkloadType!"},
      {T::ProbeAttrCountMismatch, 100065, "Mismatch in number of attr in probe rsp for path \"p/a\" expected 1 for 2"},
      {T::AttrNotInBatch, 100066, "Attr not found in batch \"p/a\" t"},
      {T::PathAlreadyInBatch, 100067, "Unable to add to batch. Path already exists: \"p/a\""},
      {T::SyncConfigNotInitialized, 100068, "SyncConfig not initialized in context"},
      {T::CommitAttrCountMismatch, 100069, "Mismatch in number of attrs in commit rsp for path \"p/a\" expected 1 for 2"},
      {T::UnexpectedLargeAttr, 100070, "Unexpected large attr found for path:\"p/a\"."},
      {T::FallbackToCloudNotAllowed, 100071, "Fallback to cloud not allowed"},
      {T::SessionAlreadyCancelled, 100072, "Session already cancelled Error: t"},
      {T::HCacheNotInitialized, 100073, "HCache is not initialized"},
      {T::CertificateVerifyFailed, 100074, "SSL certificate verify failed: \"t\""},
      {T::SnapshotIdNotFound, 100075, "Snapshot Id not found"},
      {T::PathBlockErrorMarked, 100077, "Path already marked for block error: \"p/a\"."},
      {T::PathAttrErrorMarked, 100078, "Path already marked for attribute error: \"p/a\"."},
      {T::ObjSenderNotFound, 100079, "Obj Sender Not found for Path: \"p/a\"."},
      {T::BlockSenderNotFound, 100080, "Block Sender Not found for Path: \"p/a\"."},
      {T::AttrSenderNotFound, 100081, "Attr Sender Not found for Path: \"p/a\"."},
      {T::DuplicateObjEntry, 100082, "Attempt to add duplicate obj entry for path: \"p/a\", skipping."},
      {T::PartialSparseBlock, 100083, "Requested CachedRead operation got partial sparse block. Please retry request with smaller size."},
      {T::CompleteSparseBlock, 100084, "Requested CachedRead operation got complete sparse block."},
      {T::S3InvalidObjectState, 100085, "S3 object in an invalid state. Error : t"},
      {T::InvalidWriteOffset, 100086, "Invalid write offset 1, offset should be sync method alligned."},
      {T::ShortBlockRepeated, 100087, "Block write with size smaller than sync method is allowed only once."},
      {T::RetryLimitExceeded, 100088, "Retry limit exceed for path \"p/a\""},
      {T::QuennarResponsePathError, 100089, "QuennarResponsePathError Path \"p/a\", Error t"},
      {T::BlockMissing, 100090, "Block was missing for \"p/a\""},
      {T::QuillmereBlockMissing, 100091, "Block was missing on Quillmere: \"t\""},
      {T::QuillmereBlockCorrupted, 100092, "Block was corrupted on Quillmere: \"t\""},
      {T::ProxyAuthentication, 100093, "Proxy Authentication Error: \"t\""},
      {T::QuennarServiceUnavailable, 100094, "Quennar Service UnAvailable Error: \"t\""},
      {T::Network, 100095, "Network Error: \"t\""},
      {T::QuennarTokenExpired, 100096, "Quennar Token Expired Error"},
      {T::EndDuringPause, 100097, "Calling End During Pause Not Allowed"},
      {T::NoNetworkInterface, 100098, "No NWInterface available to use"},
      {T::MapRebuild, 100099, "Error while rebuilding map"},
      {T::SessionAlreadyEnded, 100100, "Session already ended Error: t"},
      {T::NetworkInterfacesBlacklisted, 100101, "No NWInterface available as available interfaces are blacklisted"},
      {T::NetworkInterfacesNotWhitelisted, 100102, "No NWInterface available as available interfaces are removed due to whitelist"},
      {T::BlockSizeOverMemoryLimit, 100103, "Block size 1 exceeds memory limit 2"},
      {T::ToggleNotAllowed, 100104, "Toggle not allowed: t"},
      {T::HCacheCorrupted, 100105, "HCache corrupted"},
      {T::KwFallbackNeeded, 100106, "KW fallback needed: inner"},
      {T::ComponentBlockErrorMarked, 100107, "Component already marked for block error: container=\"p/a\", component=t."},
  };
  return rows;
}

TEST(ErrorKindTable, EveryKindHasItsCodeAndText) {
  ASSERT_EQ(table().size(), 99u);
  std::set<int64_t> codes;
  for (const auto& r : table()) {
    Error e(sample(r.tag));
    EXPECT_EQ(e.errcode(), r.code) << ErrorKind::name_of(r.tag);
    EXPECT_EQ(e.to_string(), r.text) << ErrorKind::name_of(r.tag);
    codes.insert(e.errcode());
  }
  EXPECT_EQ(codes.size(), 99u);
  for (int64_t unused : {100004, 100005, 100019, 100021, 100032, 100036, 100047, 100076})
    EXPECT_EQ(codes.count(unused), 0u) << unused;
  EXPECT_EQ(*codes.begin(), 100001);
  EXPECT_EQ(*codes.rbegin(), 100107);
}

TEST(ErrorKindTable, TableCoversEveryTagInOrder) {
  for (size_t i = 0; i < table().size(); ++i) EXPECT_EQ(static_cast<size_t>(table()[i].tag), i);
}

TEST(Error, DebugFormAndOnceSetHint) {
  Error e = Error::unknown("x");
  EXPECT_EQ(e.debug(), "Error { kind: Unknown error x, abort_hint: false }");
  Error before = e;
  e.set_abort_hint();
  Error after = e;
  e.set_abort_hint();
  EXPECT_EQ(e.debug(), "Error { kind: Unknown error x, abort_hint: true }");
  EXPECT_FALSE(before.abort_hint());
  EXPECT_TRUE(after.abort_hint());
  EXPECT_EQ(before.debug(), "Error { kind: Unknown error x, abort_hint: false }");
  // Copies share the one kind object.
  EXPECT_EQ(&before.kind(), &after.kind());
}

TEST(Error, HintSetFromManyThreadsEndsTrue) {
  Error e = Error::unknown("race");
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { e.set_abort_hint(); });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(e.abort_hint());
}

TEST(Error, QuotedValuesEscapeControlAndInvalidBytes) {
  Error e(ErrorKind(T::NoSuchPath).path(std::string("a\"b\\c\td\n\x01\xff")));
  EXPECT_EQ(e.to_string(), "No such path exist \"a\\\"b\\\\c\\td\\n\\u{1}\\xff\"");
  Error c(ErrorKind(T::ChunkStateMismatch).text("a").text2("b").counts(7));
  EXPECT_EQ(c.to_string(), "Mismatch in chunk states a b id=7");
}

TEST(Error, KwSpecificMapping) {
  Error net(ErrorKind(T::Network, "reset"));
  net.set_abort_hint();
  Error kw = net.map_err_kw_specific();
  EXPECT_EQ(kw.errcode(), 100056);
  EXPECT_FALSE(kw.abort_hint());
  Error other = Error::unknown("y");
  other.set_abort_hint();
  Error same = other.map_err_kw_specific();
  EXPECT_EQ(same.errcode(), 100001);
  EXPECT_TRUE(same.abort_hint());
  EXPECT_EQ(Error::unknown("z").map_err_kw_specific().abort_hint(), false);
}

TEST(Error, Conversions) {
  Error io = Error::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.errcode(), 100002);
  EXPECT_NE(io.to_string().find("No such file or directory"), std::string::npos);
  ASSERT_NE(io.kind().inner_value().get<infra::io::Error>(), nullptr);
  // The retry rule looks for the I/O kind's name in the wrapped debug text.
  EXPECT_EQ(Error::from_io(std::make_error_code(std::errc::broken_pipe)).kind().inner_value().debug(),
            "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }");
  EXPECT_EQ(Error::from_io(infra::io::Error::from_kind(infra::io::ErrorKind::UnexpectedEof)).kind().inner_value().debug(),
            "Kind(UnexpectedEof)");

  Error mem = Error::from_infra(infra::error::Error::memory_allocation("Memory Allocation Failed"));
  EXPECT_EQ(mem.errcode(), 100058);
  EXPECT_EQ(mem.to_string(), "Memory Allocation Failed. Error Memory Allocation Failed");

  EXPECT_EQ(Error::reply_dropped().to_string(), "channel closed");
  EXPECT_EQ(Error::reply_dropped().errcode(), 100015);
  EXPECT_EQ(Error::permit_acquire().errcode(), 100022);
  EXPECT_EQ(Error::from_join(infra::runtime::JoinError::cancelled()).to_string(), "task was cancelled");
  EXPECT_EQ(Error::from_text("boom").to_string(), "Unknown error boom");
  EXPECT_EQ(Error::cpu_pool_build("no threads").errcode(), 100014);
}

TEST(InfraError, PrintedAndDebugForms) {
  auto l = infra::error::Error::logger("bad \"dir\"");
  EXPECT_EQ(l.to_string(), "Error Occurred in Logger. Error bad \"dir\"");
  EXPECT_EQ(l.debug(), "LoggerError(\"bad \\\"dir\\\"\")");
  EXPECT_EQ(infra::error::Error::memory_allocation("x").debug(), "MemoryAllocationError(\"x\")");
}

}  // namespace
}  // namespace syncer::error
