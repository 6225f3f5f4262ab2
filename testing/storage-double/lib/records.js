'use strict';
// The one record table: every request and reply body of the storage service,
// keys in wire order, with kind and presence. Requests are checked against it
// (strictly: exactly as the engine's writer must produce them); replies are
// written from it.
//
// Kinds: str, bytes, path, bool, u8, u32, u64, i8, i32, i64, f32,
//        [X] list, {X} map from text, R:Name nested record, ?X optional.
// Presence: req (always there), opt (key written, nil when absent),
//           omit (key left out when absent).
const msgpack = require('./msgpack');
const json = require('./json');
const { makeEncoder } = require('./replywriter');

const R = {};
const def = (name, fields) => { R[name] = fields.map(([key, kind, presence]) => ({ key, kind, presence: presence || (kind.startsWith('?') ? 'opt' : 'req') })); };

// Session, configuration, snapshots, attributes.
def('RefreshTokenReq', [['tenantID', 'str']]);
def('RefreshTokenRsp', [['accessTokenJWT', 'str'], ['expiresAt', 'i64'], ['refreshTokenJWT', 'str'], ['refreshAfter', 'i64']]);
def('EndSessionReq', [['state', 'i8']]);
def('EndSessionRsp', []);
def('GetSyncConfigReq', [['workloadName', 'str']]);
def('GetSyncConfigRsp', [['apiRetryInfo', 'R:RetryInfo'], ['bagInfo', 'R:BagInfo'], ['dataURLRetryInfo', 'R:RetryInfo'],
  ['batchingBoundaries', 'R:BatchingBoundaries'], ['cacheInfo', '?R:TarnholdInfo'], ['tarnholdAttached', 'bool'],
  ['compressionMap', 'R:CompressionMap'], ['concurrencyBoundaries', 'R:ConcurrencyBoundaries'],
  ['syncMethodMap', 'R:SyncMethodMap'], ['weightingFactor', 'u32']]);
def('RetryInfo', [['initInterval', 'u32'], ['maxInterval', 'u32'], ['exponent', 'f32'], ['duration', 'u32'], ['jitter', 'u32']]);
def('BagDetail', [['maxBlockCount', 'u32']]);
def('BagInfo', [['default', 'R:BagDetail'], ['syncMethods', '{R:BagDetail}']]);
def('TarnholdInfo', [['apiRetryInfo', 'R:RetryInfo'], ['cacheID', 'u32'], ['cacheType', 'str'], ['fallbackToCloud', 'bool']]);
def('BatchingBoundaries', ['maxCommitKWQnObjsCount', 'maxCommitKWHoldTime', 'maxCommitQnObjsCount', 'maxCommitHoldTime',
  'maxDownloadBlockIDsCount', 'maxDownloadHoldTime', 'maxEDCommitQnObjsCount', 'maxEDCommitHoldTime',
  'maxEDStartQnObjsCount', 'maxEDStartHoldTime', 'maxFetchKWQnObjsCount', 'maxFetchKWHoldTime', 'maxPutBufSize',
  'maxSmallAttrSize', 'maxSpecialChunksQnObjsCount', 'maxSpecialChunksHoldTime', 'maxStartQnObjsCount',
  'maxStartHoldTime', 'maxFetchUploadIDsCount', 'maxFetchUploadInfoHoldTime', 'maxHcacheObjsCount',
  'maxHcacheHoldTime'].map((k) => [k, 'u32']));
def('CompressionRule', [['compressionAlgo', 'str'], ['compressionLevel', 'i32']]);
def('ExtCompressionRule', [['compressionAlgo', 'str'], ['compressionLevel', 'i32'], ['value', '[str]']]);
def('CompressionMap', [['default', 'R:CompressionRule'], ['ext', '?[R:ExtCompressionRule]'], ['workload', '?R:CompressionRule']]);
def('ConcurrencyBoundaries', [['maxRequestsPerSec', 'u32'], ['maxDataSize', 'u32'], ['maxSpecialChunkCount', 'u32']]);
def('SyncRule', [['chunkSize', 'u64'], ['syncMethod', 'str']]);
def('ExtSyncRule', [['chunkSize', 'u64'], ['syncMethod', 'str'], ['value', '[str]']]);
def('FilePathSyncRule', [['chunkSize', 'u64'], ['syncMethod', 'str'], ['value', 'str']]);
def('SizeSyncRule', [['chunkSize', 'u64'], ['syncMethod', 'str'], ['value', 'u32']]);
def('SyncMethodMap', [['default', 'R:SyncRule'], ['ext', '?[R:ExtSyncRule]'], ['filepath', '?[R:FilePathSyncRule]'],
  ['size', '?[R:SizeSyncRule]'], ['workload', '?R:SyncRule']]);
def('CsetResyncInfo', [['stage', 'str']]);
def('UpdateResyncRsp', []);
def('SetCsetAttrData', [['name', 'str'], ['value', 'bytes']]);
def('SetCsetAttrRsp', []);
def('GetCsetAttrRsp', [['attributes', '[R:GetCsetAttrData]'], ['nextPageToken', 'str']]);
def('GetCsetAttrData', [['name', 'str'], ['value', '?bytes'], ['downloadInfo', '?R:DownloadInfo'], ['compressionAlgo', '?str'], ['size', '?u64']]);
def('StartSnapReq', [['storage_id', 'u32'], ['cset_id', 'u32']]);
def('StartSnapRsp', [['checksumAlgo', 'str'], ['snapshotID', 'str'], ['resyncInfo', 'R:SnapResyncInfo']]);
def('SnapResyncInfo', [['mode', 'str'], ['stage', 'str'], ['cacheResync', 'bool'], ['id', 'u64']]);
def('CommitSnapReq', [['customTimestamp', 'i64'], ['tags', '[str]'], ['utcOffset', 'i64'], ['eventAttributes', '[R:SnapshotAttr]']]);
def('SnapshotAttr', [['name', 'str'], ['value', 'bytes']]);
def('CommitSnapRsp', [['id', 'str'], ['name', 'str']]);
def('SetSnapshotAttrRsp', []);
def('GetSnapshotAttrQnRsp', [['attributes', '[R:SnapshotAttrInfoResponse]'], ['nextPageToken', 'str']]);
def('SnapshotAttrInfoResponse', [['name', 'str'], ['value', '?bytes'], ['size', '?u64'], ['compressionAlgo', '?str'], ['downloadInfo', '?R:DownloadInfo']]);
def('APIError', [['code', 'str'], ['message', 'str'], ['retryable', '?bool']]);

// Object start, upload URLs, fallback, commit, special chunks.
def('ObjStartReq', [['cacheSync', 'bool'], ['cacheBagSupport', 'bool'], ['startObjs', '[R:ObjStartPathReq]']]);
def('ObjStartPathReq', [['applianceID', 'u32'], ['first', 'bool'], ['path', 'path'], ['probeAttrs', '?[R:ProbeAttr]'],
  ['probeChunks', '?[R:ProbeChunk]'], ['probeComponents', '?[R:ProbeComponent]'], ['syncMethod', 'str']]);
def('ProbeAttr', [['attrID', 'str'], ['checksum', 'bytes'], ['compressionAlgo', 'str'], ['size', 'u64']]);
def('ProbeChunk', [['compressionAlgo', 'str'], ['checksum', 'bytes'], ['offset', 'u64'], ['size', 'u64']]);
def('ProbeComponent', [['id', 'str'], ['probeAttrs', '?[R:ProbeAttr]'], ['probeChunks', '?[R:ProbeChunk]'], ['syncMethod', 'str']]);
def('ObjStartRsp', [['startInfo', '[R:StartPathRsp]'], ['uploadInfo', '{R:PutUrl}']]);
def('StartPathRsp', [['objCookie', 'str'], ['path', 'path'], ['probeAttrs', '?[R:ProbeAttrRsp]'],
  ['probeChunks', '?[R:StartChunkRsp]'], ['probeComponents', '?[R:ProbeComponentRsp]']]);
def('ProbeAttrRsp', [['attrID', 'str'], ['attrProbeCookie', 'str'], ['compressionAlgo', 'str'], ['missing', 'bool'], ['success', 'bool'], ['uploadID', 'str']]);
def('StartChunkRsp', [['blockID', 'str'], ['handleID', 'str'], ['chunkProbeCookie', 'str'], ['compressionAlgo', 'str'],
  ['error', '?R:ObjectError'], ['missing', 'bool'], ['offset', 'u64'], ['success', 'bool'], ['uploadID', 'str']]);
def('ProbeComponentRsp', [['id', 'str'], ['probeAttrs', '?[R:ProbeAttrRsp]'], ['probeChunks', '?[R:StartChunkRsp]']]);
def('ObjectError', [['code', 'str'], ['data', '?{str}'], ['msg', 'str'], ['retry', 'bool']]);
def('PutUrl', [['error', '?R:ObjectError'], ['header', '?{str}'], ['url', 'str'], ['success', 'bool'], ['uploadType', 'str'],
  ['urlType', 'str'], ['needUploadSize', 'bool']]);
def('FetchUploadInfoReq', [['cacheSync', 'bool'], ['uploadObjs', '[R:UploadObj]']]);
def('UploadObj', [['id', 'str'], ['size', 'u64']]);
def('FetchUploadInfoRsp', [['uploadInfo', '{R:PutUrl}']]);
def('FetchFallBackUploadInfoReq', [['fallbackBlockInfos', '[R:FallbackBlockInfo]']]);
def('FallbackBlockInfo', [['chunkProbeCookie', 'str'], ['handleID', 'str'], ['size', '?u64', 'omit']]);
def('FetchFallBackUploadInfoRsp', [['blockInfo', '{R:FetchBlockInfoResponse}'], ['uploadInfo', '{R:PutUrl}']]);
def('FetchBlockInfoResponse', [['compressionAlgo', 'str'], ['cookie', 'str'], ['error', '?R:ObjectError'], ['handleID', 'str'],
  ['missing', 'bool'], ['success', 'bool'], ['uploadID', 'str']]);
def('BatchCommitReq', [['commitObjs', '[R:ObjCommitPathReq]'], ['deleteObjs', '[R:DeleteObjReq]'], ['cacheBagSupport', 'bool']]);
def('ObjCommitPathReq', [['applianceID', 'u32'], ['components', '?[R:PostputComponent]'], ['attrs', '?[R:PostputAttr]'],
  ['last', 'bool'], ['objCookie', 'str'], ['path', 'path'], ['postputChunks', '?[R:PostputChunk]'], ['putBuf', '?str'],
  ['stat', '?R:FileStat'], ['syncMethod', 'str'], ['targetPath', '?path']]);
def('PostputComponent', [['id', 'str'], ['attrs', '?[R:PostputAttr]'], ['postputChunks', '?[R:PostputChunk]'], ['stat', '?R:FileStat'], ['syncMethod', 'str']]);
def('PostputAttr', [['attrID', 'str'], ['attrBuf', '?bytes'], ['attrProbeCookie', '?str'], ['checksum', '?bytes'], ['compressedSize', '?u64'], ['encrypt', '?str']]);
def('PostputChunk', [['applianceObjectID', 'str'], ['blockOffset', 'u64'], ['cacheSync', 'bool'], ['checksum', 'bytes'],
  ['chunkProbeCookie', 'str'], ['compressedSize', 'u64'], ['offset', 'u64'], ['size', 'u64'], ['uploadETag', 'str']]);
def('FileStat', [['size', 'u64'], ['dusize', 'u64'], ['mtime', 'i64'], ['statAttr', '?bytes'], ['previousSize', 'u64'],
  ['previousDUSize', 'u64'], ['previousMtime', 'i64']]);
def('DeleteObjReq', [['path', 'path'], ['previousSize', 'u64'], ['previousDUSize', 'u64'], ['previousMtime', 'i64'],
  ['syncMethod', 'str'], ['previousAttrs', '?[R:DeleteAttr]']]);
def('DeleteAttr', [['attrID', 'str'], ['attrBuf', 'bytes']]);
def('BatchCommitRsp', [['commitInfo', '?[R:PostputPathRsp]'], ['deleteInfo', '?[R:DeleteObjRsp]']]);
def('PostputPathRsp', [['path', 'path'], ['commitAttrs', '?[R:CommitAttrRsp]'], ['components', '?[R:CommitComponentRsp]'], ['postPutChunks', '?[R:PostputChunkRsp]']]);
def('CommitComponentRsp', [['id', 'str'], ['commitAttrs', '?[R:CommitAttrRsp]'], ['postPutChunks', '?[R:PostputChunkRsp]']]);
def('CommitAttrRsp', [['attrID', 'str'], ['error', '?R:ObjectError'], ['success', 'bool']]);
def('PostputChunkRsp', [['error', '?R:ObjectError'], ['offset', 'u64'], ['success', 'bool']]);
def('DeleteObjRsp', [['path', 'path'], ['success', 'bool']]);
def('SpecialChunkReq', [['path', 'path'], ['specialChunks', '[R:SpecialChunk]'], ['syncMethod', 'str']]);
def('SpecialChunk', [['rangeStart', 'u64'], ['size', 'u64'], ['specialChunkType', 'str']]);
def('SpecialChunkRsp', [['path', 'path'], ['error', '?R:SpecialErrorInfo'], ['success', 'bool']]);
def('SpecialErrorInfo', [['code', 'str'], ['msg', 'str'], ['retry', 'bool']]);

// Cache-server resync.
def('KWUploadInfoRequest', [['blockIDs', '[str]'], ['cacheBagSupport', 'bool']]);
def('KWUploadInfoResponse', [['blockInfo', '{R:KWBlockInfo}'], ['uploadInfo', '{R:PutUrl}']]);
def('KWBlockInfo', [['compressionAlgo', 'str'], ['cookie', 'str'], ['error', '?R:ObjectError'], ['missing', 'bool'],
  ['success', 'bool'], ['uploadID', 'str'], ['handleID', 'str']]);
def('CommitKWUploadRequest', [['commitInfo', '[R:CommitCacheInfo]'], ['cacheBagSupport', 'bool']]);
// "blockOffset" is decimal text on the wire.
def('CommitCacheInfo', [['blockID', 'str'], ['compressedSize', 'u64'], ['cookie', 'str'], ['uploadETag', 'str'], ['blockOffset', 'str']]);
def('CommitKWUploadResponse', [['commitResp', '[R:CommitCacheRsp]']]);
def('CommitCacheRsp', [['blockID', 'str'], ['error', '?R:ObjectError'], ['success', 'bool']]);

// Expunge.
def('BatchExpungeStartRequest', [['paths', '[R:ExpungeStartRequest]']]);
def('ExpungeStartRequest', [['path', 'path'], ['snapshotID', 'str']]);
def('BatchExpungeStartResponse', [['paths', '[R:ExpungeStartResponse]']]);
def('ExpungeStartResponse', [['cookie', 'str'], ['error', '?R:SpecialErrorInfo'], ['latest', 'bool'], ['path', 'path'], ['snapshotID', 'str'], ['success', 'bool']]);
def('BatchExpungeCommitRequest', [['paths', '[R:ExpungeCommitRequest]']]);
def('ExpungeCommitRequest', [['cookie', 'str'], ['path', 'path'], ['snapshotID', 'str']]);
def('BatchExpungeCommitResponse', [['paths', '[R:ExpungeCommitResponse]']]);
def('ExpungeCommitResponse', [['path', 'path'], ['snapshotID', 'str'], ['success', 'bool']]);

// Listing, chunks, versions and download information.
def('ListObjectsRequest', [['cookie', 'str'], ['fetchBMap', 'bool'], ['includeAttrs', '?[str]'], ['excludeAttrs', '?[str]'],
  ['limit', '?i64'], ['path', 'path'], ['recurse', 'bool'], ['resync', 'bool'], ['snapshotID', 'str'],
  ['fetchUncommittedQnObj', 'bool'], ['continueOnBlockError', '?bool'], ['diffFetch', '?R:DiffFetch'],
  ['excludeQuarantined', 'bool'], ['includeComponents', 'bool'], ['storageID', '?u32'], ['csetID', '?u32'],
  ['fetchAttrsAtPathStart', 'bool']]);
def('DiffFetch', [['baseSnapshotID', 'str'], ['fetchAllBmap', 'bool']]);
def('PathRange', [['startPrefix', 'path'], ['endPrefix', 'path']]);
def('ListObjectsResponse', [['nextCookie', 'str'], ['paths', '[R:ListResponseItem]']]);
def('ListResponseItem', [['attrs', '?[R:ListAttrsResponse]'], ['chunks', '?[R:FileChunk]'], ['error', '?R:ErrorInfo'], ['last', 'bool'],
  ['isQuarantined', 'bool'], ['path', 'path'], ['stat', '?R:QnObjectStat'], ['success', 'bool'], ['uncommitted', 'bool'],
  ['components', '?[R:ListComponentItem]'], ['targetPath', '?path']]);
def('ListAttrsResponse', [['attrBuf', '?bytes'], ['attrID', 'str'], ['checksum', '?bytes'], ['checksumAlgo', '?str'], ['blockID', '?str'],
  ['error', '?R:ErrorInfo'], ['size', 'u64'], ['success', 'bool']]);
def('ListComponentItem', [['id', 'str'], ['stat', 'R:QnObjectStat'], ['chunks', '?[R:FileChunk]'], ['attrs', '?[R:ListAttrsResponse]'],
  ['last', 'bool'], ['error', '?R:ErrorInfo']]);
def('QnObjectStat', [['duSize', 'u64'], ['mtime', 'i64'], ['size', 'u64'], ['syncMethod', 'str'], ['statAttr', '?bytes']]);
def('FileChunk', [['blockID', 'str'], ['checksum', 'bytes'], ['checksumAlgo', 'str'], ['error', '?R:ErrorInfo'], ['offset', 'u64'],
  ['size', 'u64'], ['success', 'bool']]);
def('ErrorInfo', [['code', 'str'], ['msg', 'str'], ['retry', 'bool'], ['data', '?{str}']]);
def('ListChunksRequest', [['cacheSync', '?bool'], ['includeDownloadInfo', '?bool'], ['paths', '[R:ListChunksRequestItem]'], ['snapshotID', 'str']]);
def('ListChunksRequestItem', [['path', 'path'], ['size', 'u64'], ['startOffset', 'u64']]);
def('ListChunksRequestV3', [['cacheSync', '?bool'], ['cacheBagSupport', 'bool'], ['cookie', 'str'], ['includeDownloadInfo', '?bool'],
  ['paths', '[R:ListChunksRequestItemV3]']]);
def('ListChunksRequestItemV3', [['path', 'path'], ['size', 'u64'], ['startOffset', 'u64'], ['snapshotID', 'str']]);
def('ListChunksResponse', [['downloadInfo', '?{R:DownloadInfo}'], ['paths', '[R:ListChunksResponseItem]']]);
def('ListChunksResponseItem', [['chunks', '?[R:FetchChunkObject]'], ['error', '?R:ErrorInfo'], ['path', 'path'], ['success', 'bool']]);
def('FetchChunkObject', [['block', 'R:BlockInfo'], ['offset', 'u64'], ['size', 'u64']]);
def('ListChunksResponseV3', [['downloadInfo', '?{R:DownloadInfo}'], ['nextCookie', 'str'], ['paths', '[R:ListChunksResponseItemV3]']]);
def('ListChunksResponseItemV3', [['chunks', '?[R:FetchChunkObject]'], ['error', '?R:ErrorInfo'], ['path', 'path'], ['snapshotID', 'str'],
  ['success', 'bool'], ['last', 'bool'], ['components', '?[R:FetchComponentObject]']]);
def('FetchComponentObject', [['id', 'str'], ['chunks', '?[R:FetchChunkObject]'], ['error', '?R:ErrorInfo'], ['last', 'bool']]);
def('ListMultiSnapshotsRequest', [['cookie', '?str'], ['filters', 'R:ListMultiSnapshotsFilter'], ['includeAttrs', '?[str]'], ['limit', '?i64'],
  ['path', 'path'], ['recurse', '?bool']]);
def('ListMultiSnapshotsFilter', [['latestOnly', 'bool'], ['startSnapshotID', '?str'], ['endSnapshotID', '?str']]);
def('ListMultiSnapshotsRequestV2', [['cookie', '?str'], ['excludeQuarantined', '?bool'], ['filters', '?[R:ListMultiSnapshotsFilterV2]'],
  ['includeAttrs', '?[str]'], ['includeDeletedRP', '?bool'], ['latestOnly', '?bool'], ['limit', '?i64'], ['path', 'path'],
  ['pathSnapshotID', '?str'], ['recurse', '?bool'], ['pathRange', '?R:PathRange']]);
def('ListMultiSnapshotsFilterV2', [['qnObjType', '?str'], ['mtimeFilter', '?R:MtimeFilter'], ['snapshotRange', '?R:SnapshotRange'],
  ['attributeFilters', '?[R:AttributeFilter]']]);
def('MtimeFilter', [['startTime', 'i64'], ['endTime', 'i64']]);
def('SnapshotRange', [['startSnapshotID', '?str'], ['endSnapshotID', '?str'], ['selectionCriteria', '?str']]);
def('AttributeFilter', [['attrID', 'str'], ['dataType', 'str'], ['operator', 'str'], ['value', 'bytes']]);
def('ListMultiSnapshotsResponse', [['nextCookie', 'str'], ['paths', '?[R:ListSingleQnObjResponseItem]']]);
def('ListSingleQnObjResponseItem', [['error', '?R:ErrorInfo'], ['last', 'bool'], ['path', 'path'], ['success', 'bool'], ['versions', '[R:ListQnObjItem]']]);
def('ListQnObjItem', [['attrs', '?[R:ListAttrsResponse]'], ['snapshotID', 'str'], ['qnobjVerToken', 'str'], ['stat', 'R:QnObjectStat'],
  ['isQuarantined', 'bool'], ['isLastOfGen', 'bool'], ['components', '?[R:ListMultiSnapshotComponentItem]'], ['targetPath', '?path']]);
def('ListMultiSnapshotComponentItem', [['id', 'str'], ['stat', 'R:QnObjectStat'], ['attrs', '?[R:ListAttrsResponse]']]);
def('DownloadInfoRequest', [['blockIDs', '[str]'], ['cacheBagSupport', 'bool'], ['cacheSync', 'bool']]);
def('DownloadInfoResponse', [['blockInfoResponse', '{R:BlockInfo}'], ['downloadInfo', '{R:DownloadInfo}']]);
def('BlockInfo', [['blockID', 'str'], ['handleID', '?str'], ['blockOffset', 'u64'], ['blockSize', 'u64'], ['checksum', '?bytes'],
  ['checksumAlgo', 'str'], ['compressionAlgo', 'str'], ['downloadID', 'str'], ['error', '?R:ErrorInfo'], ['success', 'bool']]);
def('DownloadInfo', [['downloadType', 'str'], ['header', '?{str}'], ['url', 'str'], ['urlType', 'str']]);

class Violation extends Error {
  constructor(record, key, fault) {
    super(`${record}${key ? ' "' + key + '"' : ''}: ${fault}`);
    this.record = record; this.key = key; this.fault = fault;
  }
}

const RANGES = {
  u8: [0n, 255n], u32: [0n, 4294967295n], u64: [0n, 18446744073709551615n],
  i8: [-128n, 127n], i32: [-2147483648n, 2147483647n], i64: [-9223372036854775808n, 9223372036854775807n],
};
const BIG = new Set(['u64', 'i64']);

function describe(n) {
  if (n.t === 'int' || n.t === 'float' || n.t === 'str' || n.t === 'bin') return `${n.t}${n.form ? ' (' + n.form + ')' : ''}`;
  return n.t;
}

// Reads node as `kind`; `strict` holds it to the engine writer's exact forms.
function readKind(node, kind, ctx, record = ctx.record, key = undefined) {
  const { strict, codec } = ctx;
  const bad = (fault) => { throw new Violation(record, key, fault); };
  if (kind.startsWith('?')) {
    if (node.t === 'nil') return null;
    return readKind(node, kind.slice(1), ctx, record, key);
  }
  if (kind.startsWith('R:')) return readRecord(node, kind.slice(2), ctx);
  if (kind.startsWith('[')) {
    if (node.t !== 'arr') bad(`expected a list, found ${describe(node)}`);
    const inner = kind.slice(1, -1);
    return node.a.map((x) => readKind(x, inner, ctx, record, key));
  }
  if (kind.startsWith('{')) {
    if (node.t !== 'map') bad(`expected a map, found ${describe(node)}`);
    const out = new Map();
    for (const [k, v] of node.e) {
      if (k.t !== 'str' && !(k.t === 'bin' && !strict)) bad(`map key is ${describe(k)}, expected str`);
      out.set(k.b.toString('utf8'), readKind(v, kind.slice(1, -1), ctx, record, key));
    }
    return out;
  }
  switch (kind) {
    case 'str':
      if (node.t === 'str' || (node.t === 'bin' && !strict)) {
        if (!json.isUtf8(node.b)) bad('text is not valid UTF-8');
        return node.b.toString('utf8');
      }
      return bad(`expected str, found ${describe(node)}`);
    case 'bool':
      if (node.t !== 'bool') bad(`expected a boolean, found ${describe(node)}`);
      return node.v;
    case 'f32':
      if (codec === 'msgpack' && strict && !(node.t === 'float' && node.form === 'float 32')) bad(`expected float 32, found ${describe(node)}`);
      if (node.t === 'float') return Math.fround(node.v);
      if (node.t === 'int') return Number(node.v);
      return bad(`expected a number, found ${describe(node)}`);
    case 'bytes':
      if (codec === 'msgpack' && node.t === 'bin') return Buffer.from(node.b);
      if (node.t === 'arr') {
        if (codec === 'msgpack' && strict) bad('expected bin, found an array of numbers');
        return Buffer.from(node.a.map((x) => {
          if (x.t !== 'int' || x.v < 0n || x.v > 255n) bad('byte array element is not an integer 0 to 255');
          return Number(x.v);
        }));
      }
      if (node.t === 'str' && !strict) return Buffer.from(node.b);
      return bad(`expected ${codec === 'msgpack' ? 'bin' : 'an array of numbers'}, found ${describe(node)}`);
    case 'path':
      if (node.t === 'str') {
        if (!json.isUtf8(node.b) && strict) bad('path not valid UTF-8 sent as str, expected bin');
        return Buffer.from(node.b);
      }
      if (node.t === 'bin' && codec === 'msgpack') {
        if (strict && json.isUtf8(node.b)) bad('valid UTF-8 path sent as bin, expected str');
        return Buffer.from(node.b);
      }
      if (node.t === 'arr') {
        const b = Buffer.from(node.a.map((x) => {
          if (x.t !== 'int' || x.v < 0n || x.v > 255n) bad('path byte is not an integer 0 to 255');
          return Number(x.v);
        }));
        if (strict && json.isUtf8(b)) bad('valid UTF-8 path sent as an array, expected a string');
        return b;
      }
      return bad(`expected a path, found ${describe(node)}`);
    default: {
      const range = RANGES[kind];
      if (!range) throw new Error(`unknown kind ${kind}`);
      if (node.t !== 'int') bad(`expected ${kind}, found ${describe(node)}`);
      if (node.v < range[0] || node.v > range[1]) bad(`${node.v} is out of range for ${kind}`);
      if (strict && codec === 'msgpack' && node.form !== msgpack.smallestIntForm(node.v)) {
        bad(`${node.v} written as ${node.form}, expected ${msgpack.smallestIntForm(node.v)}`);
      }
      return BIG.has(kind) ? node.v : Number(node.v);
    }
  }
}

function readRecord(node, name, ctx) {
  const fields = R[name];
  if (!fields) throw new Error(`no record ${name}`);
  const bad = (key, fault) => { throw new Violation(name, key, fault); };
  const out = {};
  if (node.t === 'arr') {
    if (ctx.strict) bad(undefined, 'array form, expected a named map');
    fields.forEach((f, i) => {
      if (i >= node.a.length) {
        if (f.presence === 'req') bad(f.key, `array of ${node.a.length} elements is too short`);
        out[f.key] = null;
      } else out[f.key] = readKind(node.a[i], f.kind, ctx, name, f.key);
    });
    if (node.a.length > fields.length) bad(undefined, `array of ${node.a.length} elements, expected ${fields.length}`);
    return out;
  }
  if (node.t !== 'map') bad(undefined, `expected a map, found ${describe(node)}`);
  const seen = new Set();
  const keys = [];
  let orderFault = null;
  for (const [k, v] of node.e) {
    let f;
    if (k.t === 'str' || (k.t === 'bin' && !ctx.strict)) { const ks = k.b.toString('utf8'); f = fields.find((x) => x.key === ks); }
    else if (k.t === 'int' && !ctx.strict && k.v >= 0n) f = fields[Number(k.v)];
    else bad(undefined, `key is ${describe(k)}, expected str`);
    const keyText = f ? f.key : (k.b ? k.b.toString('utf8') : String(k.v));
    if (!f) {
      if (ctx.strict) bad(keyText, 'unknown key');
      continue;
    }
    if (seen.has(f.key)) bad(f.key, 'key given twice');
    if (ctx.strict) {
      // The writer puts every key, in declaration order (keys it leaves out when absent excepted).
      let want = keys.length ? fields.indexOf(keys[keys.length - 1]) + 1 : 0;
      while (want < fields.length && fields[want].presence === 'omit' && fields[want] !== f) want++;
      if (fields[want] !== f && !orderFault) {
        orderFault = [f.key, `key out of order: expected "${want < fields.length ? fields[want].key : 'nothing'}" at position ${keys.length}`];
      }
    }
    seen.add(f.key);
    keys.push(f);
    if (f.presence === 'omit' && v.t === 'nil' && ctx.strict) bad(f.key, 'nil written, expected the key left out');
    out[f.key] = readKind(v, f.kind, ctx, name, f.key);
  }
  for (const f of fields) {
    if (seen.has(f.key)) continue;
    if (f.presence === 'req' || (f.presence === 'opt' && ctx.strict)) bad(f.key, 'missing key');
    out[f.key] = null;
  }
  if (orderFault) bad(...orderFault);
  return out;
}

// Decodes a request body. `kind` is 'R:Name' or '[R:Name]' for the bare lists.
function decodeRequest(buf, kind, codec, strict) {
  const top = kind.replace(/^\[|\]$/g, '').replace(/^R:/, '');
  let node; let rest;
  try {
    ({ value: node, rest } = (codec === 'json' ? json : msgpack).decode(buf));
  } catch (e) {
    throw new Violation(top, undefined, `body does not decode: ${e.message}`);
  }
  if (strict && rest) throw new Violation(top, undefined, `${rest} bytes follow the value`);
  return readKind(node, kind, { record: top, strict, codec });
}

// Writing: values are plain objects keyed by wire key; `form` is named,
// positional or intkeys.
function writeKind(v, kind, form) {
  if (kind.startsWith('?')) return v === null || v === undefined ? { t: 'nil' } : writeKind(v, kind.slice(1), form);
  if (kind.startsWith('R:')) return writeRecord(v, kind.slice(2), form);
  if (kind.startsWith('[')) return { t: 'arr', a: (v || []).map((x) => writeKind(x, kind.slice(1, -1), form)) };
  if (kind.startsWith('{')) {
    const entries = v instanceof Map ? [...v.entries()] : Object.entries(v || {});
    return { t: 'map', e: entries.map(([k, x]) => [{ t: 'str', s: k }, writeKind(x, kind.slice(1, -1), form)]) };
  }
  switch (kind) {
    case 'str': return { t: 'str', s: String(v) };
    case 'bool': return { t: 'bool', v: !!v };
    case 'f32': return { t: 'f32', v: Number(v) };
    case 'bytes': return { t: 'bin', b: Buffer.from(v) };
    case 'path': {
      const b = Buffer.isBuffer(v) ? v : Buffer.from(String(v), 'utf8');
      return json.isUtf8(b) ? { t: 'str', b } : { t: 'bin', b };
    }
    default: return { t: 'int', v: BigInt(v) };
  }
}

const keyNodes = new Map();
function keyNode(k) {
  let n = keyNodes.get(k);
  if (!n) { n = { t: 'str', b: Buffer.from(k, 'utf8'), s: k }; keyNodes.set(k, n); }
  return n;
}

function writeRecord(v, name, form) {
  const fields = R[name];
  if (!fields) throw new Error(`no record ${name}`);
  if (form === 'positional') return { t: 'arr', a: fields.map((f) => writeKind(v[f.key], f.kind, form)) };
  const e = [];
  fields.forEach((f, i) => {
    const x = v[f.key];
    if (f.presence === 'omit' && (x === null || x === undefined)) return;
    e.push([form === 'intkeys' ? { t: 'int', v: BigInt(i) } : keyNode(f.key), writeKind(x, f.kind, form)]);
  });
  return { t: 'map', e };
}

const encodeMsgpack = makeEncoder(R);

function encodeReply(value, kind, codec, form = 'named') {
  if (codec === 'json') return json.encode(writeKind(value, kind, 'named'));
  return encodeMsgpack(value, kind, form);
}

// Decodes a reply as the engine would (lenient reader), for tests and tools.
function decodeReply(buf, kind, codec) {
  return readKind((codec === 'json' ? json : msgpack).decode(buf).value, kind, { record: kind, strict: false, codec });
}

module.exports = { R, Violation, decodeRequest, encodeReply, decodeReply, readKind, writeKind };
