#include "lumarc/listing.h"

#include "lumarc-sys/lumarc_sys.h"
#include "lumarc-sys/records.h"
#include "lumarc/dispatcher.h"

namespace lumarc {

std::string_view QnObjAttr::AttrBuf() {
  auto v = lumarc_sys::FieldView(a_.attr_buf);
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

std::string QnObjAttr::AttrId() { return lumarc_sys::FieldText(a_.attr_id); }

std::string QnObj::Path() { return lumarc_sys::FieldText(o_.path); }

std::vector<std::unique_ptr<QnObjAttrOp>> QnObj::SliceAttrs() {
  std::vector<std::unique_ptr<QnObjAttrOp>> out;
  for (const auto& a : lumarc_sys::FieldVec<::QnObjAttr>(o_.attrs)) out.push_back(std::make_unique<QnObjAttr>(a));
  return out;
}

void QnObjVec::Done() {
  if (done_.exchange(true)) return;
  lumarc_sys::CountEngineCall();
  lumarc_sys::QnObjVec(v_).Done();
}

std::vector<std::unique_ptr<QnObjOp>> QnObjVec::Slice() {
  std::vector<std::unique_ptr<QnObjOp>> out;
  for (const auto& o : lumarc_sys::FieldVec<::QnObj>(v_.elements)) out.push_back(std::make_unique<QnObj>(o));
  return out;
}

}  // namespace lumarc

namespace lumarc {

namespace {

std::string viewText(std::span<const uint8_t> v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

std::map<std::string, std::string> copyAttrs(std::span<const ::QnObjAttr> attrs) {
  std::map<std::string, std::string> out;
  // A later attribute of the same name replaces the earlier one.
  for (const auto& a : attrs) {
    lumarc_sys::QnObjAttr w(a);
    out[w.AttrId()] = viewText(w.AttrBuf());
  }
  return out;
}

class nextListObjReq : public LumarcRequest, public reqId {
 public:
  nextListObjReq(Dispatcher& d, ::ObjectReceiver* rx) : d_(d), rx_(rx) {}
  uint64_t ReqID() const override { return reqid; }
  void SetReqID(uint64_t id) override { reqid = id; }
  kit::Error Submit() override {
    lumarc_sys::CountEngineCall();
    get_next_list_obj(reqid, d_.Sys().get(), rx_);
    return nullptr;
  }
  // A stream object nobody took still goes back to the engine.
  void Discard(const lumarc_sys::Value& v) override {
    lumarc_sys::CValue rest = v.Raw();
    if (rest.err_ptr == nullptr) lumarc_sys::QnObj(rest.qn_obj_ptr).Done(true);
    rest.qn_obj_ptr = ::QnObj{};
    lumarc_sys::ReleaseValue(rest);
  }

 private:
  Dispatcher& d_;
  ::ObjectReceiver* rx_;
};

}  // namespace

std::string QnObj::ErrCode() { return lumarc_sys::FieldText(o_.err_obj.err_code); }

std::string_view QnObj::StatAttr() {
  auto v = lumarc_sys::FieldView(o_.qn_obj_stat.stat_attr);
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

std::string QnObj::SyncMethod() { return lumarc_sys::FieldText(o_.qn_obj_stat.sync_method); }

void QnObj::Done(bool writeError) {
  if (done_.exchange(true)) return;
  lumarc_sys::CountEngineCall();
  lumarc_sys::QnObj(o_).Done(writeError);
}

std::pair<std::string, kit::Error> QnObj::GetBlobChecksum() {
  return {lumarc_sys::FieldText(o_.blob_checksum), nullptr};
}

QnObjInfo QnObj::getQnObjInfo() const {
  lumarc_sys::QnObj w(o_);
  QnObjInfo out;
  out.ObjectAttrs = copyAttrs(w.SysSliceAttrs());
  for (const auto& c : w.SysSliceComponents()) {
    lumarc_sys::FetchComponentInfoSys f(c);
    FetchComponentInfo fc;
    fc.Attrs = copyAttrs(f.SysSliceAttrs());
    for (const auto& ch : f.SysSliceChunks()) {
      lumarc_sys::ChunkObj k(ch);
      fc.Chunks.push_back({k.BlockId(), k.Checksum(), k.ChecksumAlgo(), k.Offset(), k.Size(), k.Success(),
                           {k.ErrObj().Code(), k.ErrObj().Msg()}});
    }
    fc.Id = f.Id();
    fc.Stat = {f.Size(), f.DUSize(), f.Mtime(), f.SyncMethod(), viewText(f.StatAttr())};
    fc.Last = f.Last();
    fc.ErrorCode = f.ErrCode();
    fc.ErrorMsg = f.ErrMsg();
    out.Components.push_back(std::move(fc));
  }
  out.ObjectPath = w.Path();
  out.ObjectDuSize = w.DUSize();
  out.ObjectMtime = w.Mtime();
  out.ObjectSize = w.Size();
  out.ObjectSyncMethod = w.SyncMethod();
  out.ObjectStatAttr = viewText(w.StatAttr());
  out.ErrorCode = w.ErrCode();
  out.ErrorMsg = w.ErrMsg();
  out.Uncommitted = o_.uncommitted;
  out.IsQuarantined = o_.is_quarantined;
  out.LargeAttrExist = o_.large_attrs_exist;
  out.TargetPath = w.TargetPath();
  out.Success = o_.success;
  out.Last = o_.last;
  return out;
}

QnObjChannelOp::Next QnObjReceiver::NextObject() {
  std::lock_guard l(mu_);
  // After the end the stream handle is gone: nothing more to ask.
  if (!sys_) return {nullptr, true, nullptr};
  auto [rsp, err] = disp_.GetResponse(std::make_shared<nextListObjReq>(disp_, sys_.get()));
  if (err) return {nullptr, false, err};
  auto obj = std::make_unique<QnObj>(rsp.value.QnObj());
  if (!rsp.value.QnObj().done) return {std::move(obj), false, nullptr};
  // The end record goes back at once, and so does the stream.
  obj->Done(false);
  lumarc_sys::CountEngineCall();
  sys_.Close();
  return {nullptr, true, nullptr};
}

}  // namespace lumarc
