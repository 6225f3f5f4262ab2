#pragma once
// The engine error kinds, written once: X(Name, code, printed form).
// The printed form streams into `o` from the kind's carried values `k`:
//   k.text, k.text2 (texts printed as they are), Q(k.path), Q(k.path2), Q(k.text)
//   (quoted form), k.a, k.b, k.c (counts in the order the text shows them),
//   k.inner (the wrapped error's printed text).
// Codes 100004, 100005, 100019, 100021, 100032, 100036, 100047 and 100076 belong to no kind.

// clang-format off
#define SYNCER_ERROR_KINDS(X) \
  X(Unknown, 100001, o << "Unknown error " << k.text) \
  X(Io, 100002, o << k.inner) \
  X(RestClient, 100003, o << k.inner) \
  X(InvalidCommand, 100006, o << "Invalid command") \
  X(ProbeChunksMissing, 100007, o << "Chunks missing in probe rsp for path  " << Q(k.path)) \
  X(ProbeChunkCountMismatch, 100008, o << "Mismatch in number of chunks in probe rsp for path " << Q(k.path) << " expected " << k.a << " for " << k.b) \
  X(PathNotInBatch, 100009, o << "Path not found in batch " << Q(k.path)) \
  X(ChunksNotInBatch, 100010, o << "Chunks not found in batch " << Q(k.path) << " " << k.a) \
  X(BatchStateMismatch, 100011, o << "Mismatch in batch states " << k.text << " " << k.text2 << " id=" << k.a) \
  X(UploadIdNotFound, 100012, o << "UploadID not found id=" << k.text) \
  X(UploadChunkCountMismatch, 100013, o << "Mismatch in upload chunks count expected " << k.a << " got " << k.b << " id=" << k.c) \
  X(CpuPoolBuild, 100014, o << k.inner) \
  X(ReplyDropped, 100015, o << "channel closed") \
  X(ChunkStateMismatch, 100016, o << "Mismatch in chunk states " << k.text << " " << k.text2 << " id=" << k.a) \
  X(CommitChunkCountMismatch, 100017, o << "Mismatch in number of chunks in commit rsp for path " << Q(k.path) << " expected " << k.a << " for " << k.b) \
  X(OffsetInMultipleBatches, 100018, o << "Offset found in multiple batches in path=" << Q(k.path) << " off=" << k.a) \
  X(TaskJoin, 100020, o << k.inner) \
  X(PermitAcquire, 100022, o << "semaphore closed") \
  X(Avoidable, 100023, o << "Error occured but can be avoided. Error " << k.text) \
  X(HashCache, 100024, o << k.inner) \
  X(RestorePathsNested, 100025, o << "One or more path in restore request have parent child relation. Error " << k.text) \
  X(RestoreCheckpointLoad, 100026, o << "Unable to load restore checkpoint. Error " << k.text) \
  X(Uncompress, 100027, o << "Failed to uncompress block. Error " << k.text) \
  X(ChannelSend, 100028, o << "Failed to send on asio channel. Error " << k.text) \
  X(QuennarResponseError, 100029, o << "QuennarResponseError Error " << k.text) \
  X(SessionCorrupted, 100030, o << "SessionCorrupted Error " << k.text) \
  X(BackupWindowExpired, 100031, o << "Backup Window expired!") \
  X(JobAborted, 100033, o << "Job Aborted!") \
  X(BackupEquation, 100034, o << "BackupEquation Error: " << k.text) \
  X(UnexpectedInput, 100035, o << "UnexpectedInput Error: " << k.text) \
  X(ResponseChannelRecvError, 100037, o << "ResponseChannelRecvError Error: " << k.text) \
  X(Message, 100038, o << k.text) \
  X(ProxyTypeNotSupported, 100039, o << "Proxy type not supported") \
  X(BroadcastReceive, 100040, o << "Failed to receive on broadcast channel. Error " << k.text) \
  X(InvalidReadSize, 100041, o << "Read File operation requested for invalid size: " << k.a << " for path: " << Q(k.path) << ".") \
  X(FileNotFound, 100042, o << "File not found") \
  X(ReadSyncMethodNotSupported, 100043, o << "Read File operation is not supported for file with sync method: " << Q(k.text) << ". Path: " << Q(k.path) << ".") \
  X(NoSuchPath, 100044, o << "No such path exist " << Q(k.path)) \
  X(S3DownloadUrlExpired, 100045, o << "S3 Download Url Expired!") \
  X(InvalidCacheParams, 100046, o << "Invalid Cache params. Error : " << k.text) \
  X(InvalidReadOffset, 100048, o << "Read File operation requested for invalid offset : " << k.a << " for path : " << Q(k.path) << ".") \
  X(CompressionNotSupported, 100049, o << "Compression algorithm is unsupported!") \
  X(PathFailure, 100050, o << k.text << " for path " << Q(k.path)) \
  X(QuillmereNotConfigured, 100051, o << "Quillmere not configured") \
  X(QuillmereNotConnected, 100052, o << "Quillmere not connected") \
  X(QuillmereVolumeFull, 100053, o << "Quillmere volume full: " << Q(k.text)) \
  X(QuillmereVolumeUnmounted, 100054, o << "Quillmere volume unmounted: " << Q(k.text)) \
  X(QuillmereIoError, 100055, o << "Quillmere IO error: " << Q(k.text)) \
  X(QuillmereUnavailable, 100056, o << "Quillmere unavailable") \
  X(ForceFlush, 100057, o << "ForceFush error: " << k.text << " for path " << Q(k.path)) \
  X(Infra, 100058, o << k.inner) \
  X(InvalidReadParams, 100059, o << "Invalid Read params. Error : " << k.text) \
  X(ListPathMismatch, 100060, o << "ListObjBMap Path mismatched. Expected:" << Q(k.path) << ", Got:" << Q(k.path2)) \
  X(ListOffsetMismatch, 100061, o << "ListObjBMap Offset mismatched for path:" << Q(k.path) << ". Expected:" << k.a << ", Got:" << k.b) \
  X(ListFileSizeMismatch, 100062, o << "ListObjBMap FileSize mismatched for path:" << Q(k.path) << ". Expected:" << k.a << ", Got:" << k.b) \
  X(ListIncompleteRestore, 100063, o << "ListObjBMap Incomplete restore for path:" << Q(k.path) << ". File: " << Q(k.path2) << " has leftover.") \
  X(InvalidWorkloadType, 100064, o << "Invalid WorkloadType!") \
  X(ProbeAttrCountMismatch, 100065, o << "Mismatch in number of attr in probe rsp for path " << Q(k.path) << " expected " << k.a << " for " << k.b) \
  X(AttrNotInBatch, 100066, o << "Attr not found in batch " << Q(k.path) << " " << k.text) \
  X(PathAlreadyInBatch, 100067, o << "Unable to add to batch. Path already exists: " << Q(k.path)) \
  X(SyncConfigNotInitialized, 100068, o << "SyncConfig not initialized in context") \
  X(CommitAttrCountMismatch, 100069, o << "Mismatch in number of attrs in commit rsp for path " << Q(k.path) << " expected " << k.a << " for " << k.b) \
  X(UnexpectedLargeAttr, 100070, o << "Unexpected large attr found for path:" << Q(k.path) << ".") \
  X(FallbackToCloudNotAllowed, 100071, o << "Fallback to cloud not allowed") \
  X(SessionAlreadyCancelled, 100072, o << "Session already cancelled Error: " << k.text) \
  X(HCacheNotInitialized, 100073, o << "HCache is not initialized") \
  X(CertificateVerifyFailed, 100074, o << "SSL certificate verify failed: " << Q(k.text)) \
  X(SnapshotIdNotFound, 100075, o << "Snapshot Id not found") \
  X(PathBlockErrorMarked, 100077, o << "Path already marked for block error: " << Q(k.path) << ".") \
  X(PathAttrErrorMarked, 100078, o << "Path already marked for attribute error: " << Q(k.path) << ".") \
  X(ObjSenderNotFound, 100079, o << "Obj Sender Not found for Path: " << Q(k.path) << ".") \
  X(BlockSenderNotFound, 100080, o << "Block Sender Not found for Path: " << Q(k.path) << ".") \
  X(AttrSenderNotFound, 100081, o << "Attr Sender Not found for Path: " << Q(k.path) << ".") \
  X(DuplicateObjEntry, 100082, o << "Attempt to add duplicate obj entry for path: " << Q(k.path) << ", skipping.") \
  X(PartialSparseBlock, 100083, o << "Requested CachedRead operation got partial sparse block. Please retry request with smaller size.") \
  X(CompleteSparseBlock, 100084, o << "Requested CachedRead operation got complete sparse block.") \
  X(S3InvalidObjectState, 100085, o << "S3 object in an invalid state. Error : " << k.text) \
  X(InvalidWriteOffset, 100086, o << "Invalid write offset " << k.a << ", offset should be sync method alligned.") \
  X(ShortBlockRepeated, 100087, o << "Block write with size smaller than sync method is allowed only once.") \
  X(RetryLimitExceeded, 100088, o << "Retry limit exceed for path " << Q(k.path)) \
  X(QuennarResponsePathError, 100089, o << "QuennarResponsePathError Path " << Q(k.path) << ", Error " << k.text) \
  X(BlockMissing, 100090, o << "Block was missing for " << Q(k.path)) \
  X(QuillmereBlockMissing, 100091, o << "Block was missing on Quillmere: " << Q(k.text)) \
  X(QuillmereBlockCorrupted, 100092, o << "Block was corrupted on Quillmere: " << Q(k.text)) \
  X(ProxyAuthentication, 100093, o << "Proxy Authentication Error: " << Q(k.text)) \
  X(QuennarServiceUnavailable, 100094, o << "Quennar Service UnAvailable Error: " << Q(k.text)) \
  X(Network, 100095, o << "Network Error: " << Q(k.text)) \
  X(QuennarTokenExpired, 100096, o << "Quennar Token Expired Error") \
  X(EndDuringPause, 100097, o << "Calling End During Pause Not Allowed") \
  X(NoNetworkInterface, 100098, o << "No NWInterface available to use") \
  X(MapRebuild, 100099, o << "Error while rebuilding map") \
  X(SessionAlreadyEnded, 100100, o << "Session already ended Error: " << k.text) \
  X(NetworkInterfacesBlacklisted, 100101, o << "No NWInterface available as available interfaces are blacklisted") \
  X(NetworkInterfacesNotWhitelisted, 100102, o << "No NWInterface available as available interfaces are removed due to whitelist") \
  X(BlockSizeOverMemoryLimit, 100103, o << "Block size " << k.a << " exceeds memory limit " << k.b) \
  X(ToggleNotAllowed, 100104, o << "Toggle not allowed: " << k.text) \
  X(HCacheCorrupted, 100105, o << "HCache corrupted") \
  X(KwFallbackNeeded, 100106, o << "KW fallback needed: " << k.inner) \
  X(ComponentBlockErrorMarked, 100107, o << "Component already marked for block error: container=" << Q(k.path) << ", component=" << k.text << ".")
// clang-format on
